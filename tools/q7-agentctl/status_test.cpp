// q7-agentctl as an administrator runs it, against the real agent binary and the directory
// simulator in a temporary host root: not installed, installed but stopped, connected with a
// synchronised user, failing dials with their back-off, a refused device, a device removed
// before the start (whose pipe offers no checks), and an agent whose start-up failed. Both the JSON
// keys scripts rely on and the exit statuses are checked.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "lib/service/state_file.h"
#include "tests/support/sim_fixture.h"

namespace q7::service::testing {
namespace {

struct ToolRun {
  int code = -1;
  std::string out;
  json j;  // parsed when the output was JSON
};

ToolRun Agentctl(const fs::path& root, bool asJson) {
  bp::ipstream out;
  std::vector<std::string> args = {"status"};
  if (asJson) args.push_back("--json");
  bp::child c(Q7_AGENTCTL, bp::args(args), bp::env["Q7_HOST_ROOT"] = root.string(),
              bp::std_out > out, bp::std_err > bp::null);
  ToolRun r;
  r.out.assign(std::istreambuf_iterator<char>(out), {});
  c.wait();
  r.code = c.exit_code();
  if (asJson) {
    r.j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(r.j.is_discarded()) << r.out;
  }
  return r;
}

TEST(AgentctlNotInstalledTest, SaysSoWithItsOwnExitStatus) {
  platform::testing::TempHostRoot root("agentctl");
  const ToolRun text = Agentctl(root.Path(), false);
  EXPECT_EQ(text.code, 4) << text.out;
  EXPECT_NE(text.out.find("not installed"), std::string::npos) << text.out;
  const ToolRun j = Agentctl(root.Path(), true);
  EXPECT_EQ(j.code, 4);
  EXPECT_EQ(j.j["installed"], false);
  EXPECT_EQ(j.j["agent"], "not_running");
}

class AgentctlTest : public SimFixture {
 protected:
  void StartAgent() {
    agent_ = bp::child(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                       bp::std_out > bp::null, bp::std_err > bp::null);
  }
  void StopAgent() {
    ::kill(agent_.id(), SIGTERM);
    ASSERT_TRUE(Eventually([&] { return !agent_.running(); }, 15s));
    agent_.wait();
  }
  void TearDown() override {
    if (agent_.running()) {
      ::kill(agent_.id(), SIGKILL);
      agent_.wait();
    }
    SimFixture::TearDown();
  }
  // Runs the tool until `pred` holds for its JSON answer; the last answer either way. The
  // limit is generous: a sanitizer build on a loaded machine starts the agent slowly.
  template <class Pred>
  ToolRun StatusUntil(Pred pred, std::chrono::milliseconds limit = 60s) {
    ToolRun r;
    Eventually(
        [&] {
          r = Agentctl(root_.Path(), true);
          return pred(r.j);
        },
        limit);
    return r;
  }

  bp::child agent_;
};

TEST_F(AgentctlTest, StoppedThenServingThenStoppedAgain) {
  // A directory user with a local account, so the stores have something to count.
  Control("POST", "/users",
          json{{"tenant", kTenant},
               {"id", "id-alice"},
               {"username", "alice"},
               {"displayName", "Alice A."},
               {"hashType", "pbkdf2-sha256"},
               {"hashMeta", "iterations=1000"},
               {"srpVerifier", "abcd"},
               {"srpSalt", "0102"},
               {"userStatus", "Active"},
               {"privilege", "general"},
               {"version", 1}});
  const fs::path password = root_.Path() / "password";
  WriteAll(password, "Local-Pass-1\n");
  ASSERT_EQ(bp::system(Q7_HOST, "accounts", "add", "alice", "--password-stdin",
                       bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                       bp::std_in<password.string(), bp::std_out> bp::null),
            0);
  fs::remove(password);
  WriteAll(Data("device_status"), "init");

  // Installed, never started.
  ToolRun r = Agentctl(root_.Path(), true);
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(r.j["installed"], true);
  EXPECT_EQ(r.j["agent"], "not_running");
  EXPECT_EQ(r.j["pipe"]["answers"], false);
  EXPECT_EQ(r.j["device_status"], "init");
  EXPECT_EQ(r.j["server_connected"], false);
  EXPECT_TRUE(r.j["last_attempt"].is_null());

  StartAgent();
  r = StatusUntil([](const json& j) {
    return j["server_connected"] == true && j["users"]["verifier_store"] == 1;
  });
  EXPECT_EQ(r.code, 0) << r.out << ServiceLog();
  EXPECT_EQ(r.j["agent"], "running");
  EXPECT_EQ(r.j["pipe"]["answers"], true);
  EXPECT_EQ(r.j["device_status"], "approved");
  EXPECT_EQ(r.j["server_connected"], true);
  EXPECT_EQ(r.j["master_key_ready"], true);
  EXPECT_EQ(r.j["verifier_store_ready"], true);
  EXPECT_EQ(r.j["session"], "connected");
  EXPECT_EQ(r.j["server"], server_);
  EXPECT_EQ(r.j["last_attempt"]["outcome"], "connected");
  EXPECT_TRUE(r.j["last_attempt"]["error"].is_null());
  EXPECT_EQ(r.j["backoff_seconds"], 0);
  EXPECT_EQ(r.j["pid"], agent_.id());
  EXPECT_EQ(r.j["users"]["verifier_store"], 1);
  EXPECT_EQ(r.j["users"]["random_store"], 1);
  EXPECT_TRUE(r.j["activity_pending"].is_number_integer()) << r.out;
  EXPECT_EQ(r.j["problems"].size(), 0u) << r.out;
  EXPECT_TRUE(r.j["last_error"].is_null()) << r.out;

  const ToolRun text = Agentctl(root_.Path(), false);
  EXPECT_EQ(text.code, 0);
  for (const char* want :
       {"running (pid", "Pipe              answers", "approved", "Server            connected",
        "Master key        ready", "Verifier store    ready, 1 user", "Random-key store  1 user"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  }
  // No secret of the state file's neighbours leaks into the view.
  EXPECT_EQ(text.out.find(enrolment_["deviceMetaKey"].get<std::string>()), std::string::npos);

  StopAgent();
  r = Agentctl(root_.Path(), true);
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(r.j["agent"], "not_running");
  EXPECT_EQ(r.j["service"], "stopped");
  EXPECT_EQ(r.j["server_connected"], false);
  EXPECT_EQ(r.j["last_attempt"]["outcome"], "connected");  // the last run's, still shown
  auto state = ReadAgentState(Data(kStateFileName));
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->service, kServiceStopped);
}

TEST_F(AgentctlTest, FailingDialsShowTheErrorAndTheBackoff) {
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  WriteAll(Data("domain"), "127.0.0.1:" + std::to_string(port));
  WriteAll(Data("device_status"), "init");
  StartAgent();
  const ToolRun r = StatusUntil([](const json& j) { return j["fail_count"] >= 2; });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.j["server_connected"], false);
  EXPECT_EQ(r.j["last_attempt"]["outcome"], "failed");
  EXPECT_FALSE(r.j["last_attempt"]["error"].get<std::string>().empty());
  EXPECT_EQ(r.j["server"], "127.0.0.1:" + std::to_string(port));
  const int fails = r.j["fail_count"];
  EXPECT_EQ(r.j["backoff_seconds"], fails >= 4 ? 10 : (1 << fails) - 1) << r.out;
  const ToolRun text = Agentctl(root_.Path(), false);
  EXPECT_NE(text.out.find("Back-off"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("failed: "), std::string::npos) << text.out;
}

TEST_F(AgentctlTest, RefusedDeviceShowsTheRefusalAndTheEndedSession) {
  WriteAll(Data("device_status"), "init");
  Control("POST", "/devices/status", json{{"id", device_}, {"status", "removed"}});
  StartAgent();
  const ToolRun r = StatusUntil([](const json& j) { return j["session"] == "ended"; });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.j["device_status"], "removed");
  EXPECT_EQ(r.j["last_attempt"]["outcome"], "refused");
  EXPECT_EQ(r.j["last_attempt"]["error"], "server rejected");
  EXPECT_EQ(r.j["users"]["random_store"], 0);
}

TEST_F(AgentctlTest, RemovedAtStartAnswersWithoutActionsItsPipeDoesNotOffer) {
  WriteAll(Data("device_status"), "removed");
  StartAgent();
  const ToolRun r = StatusUntil([](const json& j) { return j["agent"] == "running"; });
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.j["pipe"]["answers"], true);
  EXPECT_EQ(r.j["session"], "not_started");
  EXPECT_EQ(r.j["server_connected"], false);
  const ToolRun text = Agentctl(root_.Path(), false);
  EXPECT_NE(text.out.find("no server session in this device status"), std::string::npos)
      << text.out;
  // The view asked nothing the pipe refuses: a refused action would be an error line.
  EXPECT_EQ(ServiceLog().find("Request of unknown action"), std::string::npos) << ServiceLog();
  EXPECT_EQ(ServiceLog().find("level=error"), std::string::npos) << ServiceLog();
}

TEST_F(AgentctlTest, FailedStartUpIsARunningAgentThatDoesNotAnswer) {
  fs::remove_all(Data("log"));  // start-up ends before the pipe server starts
  StartAgent();
  const ToolRun r = StatusUntil([](const json& j) { return j["service"] == "startup_failed"; });
  EXPECT_EQ(r.code, 5) << r.out;
  EXPECT_EQ(r.j["agent"], "not_answering");
  EXPECT_EQ(r.j["pipe"]["answers"], false);
  EXPECT_FALSE(r.j["pipe"]["error"].is_null());
  const ToolRun text = Agentctl(root_.Path(), false);
  EXPECT_NE(text.out.find("start-up failed"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace q7::service::testing
