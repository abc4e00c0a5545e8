// The service in-process against the directory simulator: the first connection of an
// installed device ("init", no master key) asks for the master key, opens the verifier store
// (rebuilding a corrupt one), asks for the device status, installs the routes of "approved",
// runs a remote pass and raises the server-connected flag; a second connection of the same
// process asks for the device status only. The handlers are the real ones; the pipe server
// and the user synchronisation are replaced by counters. An error logged while connected is
// followed by the upload of recent log lines.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/crypto/master_key.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/service.h"
#include "lib/service/timings.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"
#include "tests/support/sim_fixture.h"

namespace q7::service::testing {
namespace {

class SupervisorTest : public SimFixture {};

TEST_F(SupervisorTest, FirstConnectionPreparesEverythingAndASecondOneOnlyAsksTheStatus) {
  WriteAll(Data("device_status"), "init");
  WriteAll(Data("data/verifier.db"), "not a database, and not openable as one");
  Timings t;
  t.syncTick = 50ms;

  std::atomic<int> remotePasses{0}, ipcRuns{0};
  Hooks hooks = Hooks::Defaults();
  hooks.ipcThread = [&](const Context& service) {
    ++ipcRuns;
    (void)SleepFor(service.Token(), std::chrono::hours(1));
  };
  hooks.syncUser = [&](bool localOnly) {
    if (!localOnly) ++remotePasses;
  };

  auto prog = std::make_unique<program>(hooks, t, ProcessCoreEnv());
  ASSERT_TRUE(prog->Start());
  ASSERT_TRUE(Eventually([] { return utils::Flags().Get(utils::kServerConnected); }))
      << ServiceLog();
  EXPECT_EQ(utils::GetDeviceStatus(), "approved");
  EXPECT_FALSE(crypto::IsMasterKeyEmpty());
  EXPECT_TRUE(utils::Flags().Get(utils::kVerifierStoreReady));
  EXPECT_EQ(remotePasses.load(), 1);
  EXPECT_EQ(ipcRuns.load(), 1);
  EXPECT_EQ(Received("deviceMetaKey"), 1u);
  EXPECT_EQ(Received("deviceStatus"), 1u);
  ASSERT_TRUE(
      Eventually([&] { return Received("systemInfo") == 1 && Received("systemStatus") == 1; }));
  {
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Unable to init verifier db"), std::string::npos);
    EXPECT_NE(log.find("recover verifier db success"), std::string::npos) << log;
    EXPECT_NE(log.find("Verifier db ready"), std::string::npos);
  }
  // The rebuilt store is usable with the r key.
  std::vector<user::context::UserCtx> users;
  EXPECT_TRUE(db::VerifierDb()->ListUsers(users));

  // The directory ends the connection; the next one starts at once and skips the master key.
  utils::Flags().Unset({utils::kServerConnected});
  (void)websocket::Conversation().Close();
  ASSERT_TRUE(Eventually([&] { return Received("deviceStatus") == 2; })) << ServiceLog();
  ASSERT_TRUE(Eventually([] { return utils::Flags().Get(utils::kServerConnected); }));
  EXPECT_EQ(Received("deviceMetaKey"), 1u);
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 2; }));
  EXPECT_EQ(remotePasses.load(), 2);

  // An error while connected arms the one-off upload of recent log lines; it goes out once
  // the lines after the error have had time to arrive.
  LOG_ERROR(logger::New("lib_test"), "something failed for the test");
  ASSERT_TRUE(Eventually([&] { return Received("deviceLog") >= 1; }, 25s)) << ServiceLog();
  EXPECT_NE(ServiceLog().find("really send log report once"), std::string::npos);
  const json logs = Control("GET", "/messages?device=" + device_ + "&channel=deviceLog");
  bool sawError = false;
  for (const auto& m : logs["messages"]) {
    const json data = m["data"].is_string() ? json::parse(m["data"].get<std::string>()) : m["data"];
    if (data["file"] == "service.log")
      sawError = data.dump().find("something failed for the test") != std::string::npos;
  }
  EXPECT_TRUE(sawError) << logs.dump();

  const auto start = Clock::now();
  ASSERT_TRUE(prog->Stop());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Eventually([&] { return prog->RunFinished(); }, 1s));
  EXPECT_FALSE(utils::Flags().Get(utils::kServerConnected));
  prog.reset();  // joins every thread, dials included
}

}  // namespace
}  // namespace q7::service::testing
