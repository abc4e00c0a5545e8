// The state file as the agent writes it and the status view reads it: a full record survives
// the round trip, a missing file is "no record" rather than an error, a damaged or foreign one
// is a clear error, and the file is owner-only and replaced whole.
#include "lib/service/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/testing/temp_host_root.h"

namespace q7::service {
namespace {

namespace fs = std::filesystem;

AgentState Sample() {
  AgentState s;
  s.pid = 4242;
  s.agentVersion = "1.0.0-00386";
  s.startedAt = 1'797'000'000;
  s.updatedAt = 1'797'000'042;
  s.service = std::string(kServiceRunning);
  s.session = std::string(kSessionWaiting);
  s.deviceStatus = "approved";
  s.pipeStatus = "restricted";
  s.serverConnected = false;
  s.masterKeyReady = true;
  s.verifierStoreReady = true;
  s.server = "directory.example:8443";
  s.lastAttempt = {1'797'000'040, std::string(kAttemptFailed),
                   "create connection failed: dial tcp: connection refused \"quoted\"\n"};
  s.failCount = 3;
  s.backoffSeconds = 7;
  s.nextAttemptAt = 1'797'000'047;
  s.verifierUsers = 200;
  return s;
}

TEST(StateFileTest, RecordSurvivesTheRoundTripOwnerOnly) {
  platform::testing::TempHostRoot root("state");
  const fs::path file = root.Path() / "agent_state.json";
  const AgentState s = Sample();
  ASSERT_TRUE(WriteAgentState(file, s));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = ReadAgentState(file);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, s);

  // Unknown store size and a second write that replaces the first.
  AgentState t = s;
  t.verifierUsers.reset();
  t.session = std::string(kSessionConnected);
  ASSERT_TRUE(WriteAgentState(file, t));
  back = ReadAgentState(file);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, t);
  EXPECT_FALSE((*back)->verifierUsers.has_value());
}

TEST(StateFileTest, MissingFileIsNoRecord) {
  platform::testing::TempHostRoot root("state");
  auto r = ReadAgentState(root.Path() / "agent_state.json");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->has_value());
}

TEST(StateFileTest, DamagedOrForeignRecordsAreClearErrors) {
  platform::testing::TempHostRoot root("state");
  const fs::path file = root.Path() / "agent_state.json";
  struct Case {
    const char* what;
    std::string text;
    const char* expect;
  } cases[] = {
      {"truncated", EncodeAgentState(Sample()).substr(0, 40), "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"not an object", "[1,2]", "not valid JSON"},
      {"newer format", R"({"format": 99, "pid": 1})", "format 99"},
      {"wrong type", R"({"format": 1, "pid": "many"})", "pid has the wrong type"},
      {"wrong nested type", R"({"format": 1, "last_attempt": {"time": "noon"}})",
       "time has the wrong type"},
      {"wrong count type", R"({"format": 1, "verifier_users": "3"})", "verifier_users"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    auto r = ReadAgentState(file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().Message().find(c.expect), std::string::npos)
        << c.what << ": " << r.error().Message();
  }
  // An older agent's record without the newer keys reads with their defaults.
  std::ofstream(file, std::ios::trunc | std::ios::binary)
      << R"({"format": 1, "pid": 7, "device_status": "staged"})";
  auto r = ReadAgentState(file);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->pid, 7);
  EXPECT_EQ((*r)->deviceStatus, "staged");
  EXPECT_FALSE((*r)->verifierUsers.has_value());
}

}  // namespace
}  // namespace q7::service
