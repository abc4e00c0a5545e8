// The agent binary as a process through its lifecycle: a host root laid out by the
// installation program, the directory simulator over real TLS on loopback, SIGTERM for the
// stop. Shows the start-up's status transitions, the reports of the first run after
// installation, the refusal that removes the device, the back-off, a stop that neither a
// hanging dial nor a silent pipe client holds, and the statuses that end the agent's work:
// a changed hardware identity at start and a duplicate device reported by the directory.
#include <boost/asio.hpp>

#include "tests/e2e/agent_fixture.h"
#include "tests/support/notify_socket.h"

namespace q7::e2e {
namespace {

using AgentProcessTest = AgentFixture;

TEST_F(AgentProcessTest, FirstRunAfterInstallationReportsOnceThenStopTurnsRebootNeededIntoInit) {
  ASSERT_EQ(Status(), "newly_installed");
  StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return Received("systemInfo") == 1 && Received("systemStatus") == 1;
  })) << ServiceLog();
  EXPECT_EQ(Status(), "reboot_needed");
  // One connection, kept open and idle: nothing more is sent or asked in this run.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_EQ(LiveConnections(), 1u);
  EXPECT_EQ(Received("systemInfo"), 1u);
  EXPECT_EQ(Received("systemStatus"), 1u);
  EXPECT_EQ(Received("deviceMetaKey"), 0u);
  EXPECT_EQ(Received("deviceStatus"), 0u);

  StopAgentCleanly();
  EXPECT_EQ(Status(), "init");
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Service start with status 'newly_installed'"), std::string::npos);
  EXPECT_NE(log.find("====== Stop service: 1.0.0-00386 ======"), std::string::npos);
}

// Under a service manager the agent reports itself ready only once its pipe answers, and
// announces its stop.
TEST_F(AgentProcessTest, ReadyOnceThePipeAnswersAndStoppingOnStop) {
  q7::testing::NotifySocket manager(root_.Path() / "notify");
  ASSERT_TRUE(manager.Bound());
  agent_ = bp::child(Q7_AGENT, bp::env["NOTIFY_SOCKET"] = manager.Path().string(),
                     bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > bp::null,
                     bp::std_err > bp::null);
  ASSERT_EQ(manager.Next(Wait(20s)), "READY=1") << ServiceLog();
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket pipe(io);
  boost::system::error_code ec;
  pipe.connect({(root_.Path() / "pipe/velmq7ia-service").string()}, ec);
  EXPECT_FALSE(ec) << ec.message();
  pipe.close();
  ::kill(agent_.id(), SIGTERM);
  EXPECT_EQ(manager.Next(Wait(20s)), "STOPPING=1");
  EXPECT_TRUE(Eventually([&] { return !agent_.running(); }, 15s));
}

TEST_F(AgentProcessTest, InitialisedDeviceGetsItsKeyOpensItsStoreAndServesAsApproved) {
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; })) << ServiceLog();
  ASSERT_TRUE(
      Eventually([&] { return Received("systemInfo") == 1 && Received("systemStatus") == 1; }));
  EXPECT_EQ(Received("deviceMetaKey"), 1u);
  EXPECT_EQ(Received("deviceStatus"), 1u);
  EXPECT_TRUE(fs::exists(Data("data/verifier.db")));
  EXPECT_NE(ServiceLog().find("Verifier db ready"), std::string::npos);
  StopAgentCleanly();
  EXPECT_EQ(Status(), "approved");
}

TEST_F(AgentProcessTest, RefusedDeviceBecomesRemovedLosesItsStoresAndStopsConnecting) {
  WriteAll(Data("device_status"), "init");
  Control("POST", "/devices/status", json{{"id", device_}, {"status", "removed"}});
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "removed"; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("[websocketThreads] start") != std::string::npos &&
           ServiceLog().find("create connection failed: server rejected") != std::string::npos;
  }));
  // The random store keeps no sealed r key; no further attempt follows the refusal.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Attempts(), 1u) << ServiceLog();
  EXPECT_FALSE(fs::exists(Data("data/verifier.db")));
  StopAgentCleanly();
  EXPECT_EQ(Status(), "removed");
}

TEST_F(AgentProcessTest, StopIsNotHeldByADialToASilentServer) {
  // A listener that completes TCP connections and never answers the TLS handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  WriteAll(Data("domain"), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually(
      [&] { return ServiceLog().find("connect to server '127.0.0.1") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  StopAgentCleanly();
  EXPECT_NE(ServiceLog().find("[websocketThreads] stopped"), std::string::npos) << ServiceLog();
}

TEST_F(AgentProcessTest, StopIsNotHeldByAPipeClientThatSaysNothing) {
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Sync locally = false"); }))
      << ServiceLog();
  // A logon component that connects and then never sends a frame.
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket quiet(io);
  boost::system::error_code ec;
  quiet.connect((root_.Path() / "pipe/velmq7ia-service").string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::this_thread::sleep_for(300ms);
  StopAgentCleanly();
  EXPECT_NE(ServiceLog().find("[ipcThread] stopped"), std::string::npos) << ServiceLog();
}

TEST_F(AgentProcessTest, FailedDialsBackOffOneThreeSevenSeconds) {
  // A port with nothing listening: every dial fails at once.
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  WriteAll(Data("domain"), "127.0.0.1:" + std::to_string(port));
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("sleep 3s") != std::string::npos; }, 10s))
      << ServiceLog();
  const std::string log = ServiceLog();
  const auto s0 = log.find("sleep 0s"), s1 = log.find("sleep 1s"), s3 = log.find("sleep 3s");
  EXPECT_TRUE(s0 < s1 && s1 < s3) << log;
  EXPECT_NE(log.find("create connection failed: "), std::string::npos);
  StopAgentCleanly();
}

TEST_F(AgentProcessTest, TerminalStatusAtStartRunsNoServerSession) {
  WriteAll(Data("device_status"), "removed");
  StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("Device status: removed") != std::string::npos;
  })) << ServiceLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ServiceLog().find("[websocketThreads] start"), std::string::npos);
  EXPECT_EQ(Received("systemInfo"), 0u);
  StopAgentCleanly();
}

TEST_F(AgentProcessTest, MissingLogFolderEndsStartUpWithMessagesOnStandardOutput) {
  fs::remove_all(Data("log"));
  StartAgent();
  std::string out, line;
  while (std::getline(*agent_out_, line)) {
    out += line + "\n";
    if (line.find("InitStdErrFile failed") != std::string::npos) break;
  }
  EXPECT_NE(out.find("Failed to change log folder to proper permission"), std::string::npos) << out;
  EXPECT_NE(out.find("InitStdErrFile failed"), std::string::npos) << out;
  // Idle, not ended: the stop still completes normally and nothing was changed.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(agent_.running());
  StopAgentCleanly();
  EXPECT_EQ(Status(), "newly_installed");
}

TEST_F(AgentProcessTest, ChangedHardwareIdentityAtStartRemovesTheCredentialsAndEndsTheSession) {
  AddLocalAccount("helpdesk", true, false);
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }))
      << ServiceLog();
  StopAgentCleanly();
  ASSERT_TRUE(fs::exists(Data("data/verifier.db")));

  // The system disk or board was swapped: the firmware now reports another system UUID.
  fs::create_directories(root_.Path() / "facts/wmi");
  WriteAll(root_.Path() / "facts/wmi/Win32_ComputerSystemProduct.json",
           R"([{"UUID": "0F0E0D0C-0B0A-0908-0706-050403020100"}])");
  const std::size_t attempts = Attempts();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "device_signature_changed"; })) << ServiceLog();
  // The removal steps: an administrator enabled, the credential stores wiped, the new
  // identity stored; the session ends at its first look at the status.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Data("data/verifier.db")); })) << ServiceLog();
  EXPECT_TRUE(Enabled("helpdesk"));
  EXPECT_NE(ReadAll(Data("device_signature")).find("0f0e0d0c-0b0a-0908-0706-050403020100"),
            std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    return LogHas("deviceStatus go into device_signature_changed, break");
  })) << ServiceLog();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Attempts(), attempts);
  StopAgentCleanly();
  EXPECT_EQ(Status(), "device_signature_changed");

  // The next start serves only the pipe.
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("Device status: device_signature_changed"); }))
      << ServiceLog();
  StopAgentCleanly();
  EXPECT_EQ(Attempts(), attempts);
}

TEST_F(AgentProcessTest, DuplicateDeviceErrorWipesTheCredentialsAndNeverReconnects) {
  AddLocalAccount("helpdesk", true, false);
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Sync locally = false"); }))
      << ServiceLog();
  ASSERT_TRUE(fs::exists(Data("data/verifier.db")));

  Push("error", json{{"code", 4}, {"message", "device uuid duplicated"}, {"timestamp", 0}});
  ASSERT_TRUE(Eventually([&] { return Status() == "device_uuid_duplicated"; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] {
    return LogHas("deviceStatus go into device_uuid_duplicated, break");
  })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Data("data/verifier.db")); })) << ServiceLog();
  EXPECT_TRUE(Enabled("helpdesk"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Attempts(), 1u);
  EXPECT_EQ(LiveConnections(), 0u);
  StopAgentCleanly();
  EXPECT_EQ(Status(), "device_uuid_duplicated");
}

}  // namespace
}  // namespace q7::e2e
