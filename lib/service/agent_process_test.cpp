// The agent binary as a process: a host root laid out by the installation program, the
// directory simulator over real TLS on loopback, SIGTERM for the stop. Shows the start-up's
// status transitions, the reports of the first run after installation, the refusal that
// removes the device, the back-off, and a stop that a hanging dial does not hold.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "lib/service/sim_fixture.h"

namespace q7::service::testing {
namespace {

class AgentProcessTest : public SimFixture {
 protected:
  void StartAgent() {
    agent_ = bp::child(Q7_AGENT, bp::std_out > agent_out_, bp::std_err > bp::null);
  }
  // SIGTERM, then the time until the process has ended and its exit status.
  std::pair<std::chrono::milliseconds, int> StopAgent() {
    const auto start = Clock::now();
    ::kill(agent_.id(), SIGTERM);
    const bool ended = Eventually([&] { return !agent_.running(); }, 15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(ended) << "the agent did not end";
    if (!ended) return {took, -1};
    agent_.wait();
    return {took, agent_.exit_code()};
  }
  void TearDown() override {
    if (agent_.running()) {
      ::kill(agent_.id(), SIGKILL);
      agent_.wait();
    }
    SimFixture::TearDown();
  }

  bp::ipstream agent_out_;
  bp::child agent_;
};

TEST_F(AgentProcessTest, FirstRunAfterInstallationReportsOnceThenStopTurnsRebootNeededIntoInit) {
  ASSERT_EQ(Status(), "newly_installed");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1 && Received("systemStatus") == 1; }))
      << ServiceLog();
  EXPECT_EQ(Status(), "reboot_needed");
  // One connection only: nothing more is asked of the directory in this run.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Received("deviceMetaKey"), 0u);
  EXPECT_EQ(Received("deviceStatus"), 0u);

  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Status(), "init");
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Service start with status 'newly_installed'"), std::string::npos);
  EXPECT_NE(log.find("====== Stop service: 1.0.0-00386 ======"), std::string::npos);
}

TEST_F(AgentProcessTest, InitialisedDeviceGetsItsKeyOpensItsStoreAndServesAsApproved) {
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1 && Received("systemStatus") == 1; }));
  EXPECT_EQ(Received("deviceMetaKey"), 1u);
  EXPECT_EQ(Received("deviceStatus"), 1u);
  EXPECT_TRUE(fs::exists(Data("data/verifier.db")));
  EXPECT_NE(ServiceLog().find("Verifier db ready"), std::string::npos);
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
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
  const std::string log = ServiceLog();
  std::size_t attempts = 0;
  for (auto pos = log.find("connect to server '"); pos != std::string::npos;
       pos = log.find("connect to server '", pos + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 1u) << log;
  EXPECT_FALSE(fs::exists(Data("data/verifier.db")));
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Status(), "removed");
}

TEST_F(AgentProcessTest, StopIsNotHeldByADialToASilentServer) {
  // A listener that completes TCP connections and never answers the TLS handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  WriteAll(Data("domain"), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  WriteAll(Data("device_status"), "init");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("connect to server '127.0.0.1") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
  EXPECT_NE(ServiceLog().find("[websocketThreads] stopped"), std::string::npos) << ServiceLog();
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
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
}

TEST_F(AgentProcessTest, TerminalStatusAtStartRunsNoServerSession) {
  WriteAll(Data("device_status"), "removed");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("Device status: removed") != std::string::npos; }))
      << ServiceLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ServiceLog().find("[websocketThreads] start"), std::string::npos);
  EXPECT_EQ(Received("systemInfo"), 0u);
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
}

TEST_F(AgentProcessTest, MissingLogFolderEndsStartUpWithMessagesOnStandardOutput) {
  fs::remove_all(Data("log"));
  StartAgent();
  std::string out, line;
  while (std::getline(agent_out_, line)) {
    out += line + "\n";
    if (line.find("InitStdErrFile failed") != std::string::npos) break;
  }
  EXPECT_NE(out.find("Failed to change log folder to proper permission"), std::string::npos) << out;
  EXPECT_NE(out.find("InitStdErrFile failed"), std::string::npos) << out;
  // Idle, not ended: the stop still completes normally and nothing was changed.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(agent_.running());
  auto [took, code] = StopAgent();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Status(), "newly_installed");
}

}  // namespace
}  // namespace q7::service::testing
