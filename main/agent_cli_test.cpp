// The agent binary's command line as a new administrator tries it: help and version answer and
// exit 0, anything else is refused with the usage and status 2, and a start with nothing
// installed says so on the first line of standard error (and then idles until stopped).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/process.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_host_root.h"
#include "tests/support/notify_socket.h"

namespace {

namespace bp = boost::process;

struct AgentRun {
  int status;
  std::string out, err;
};

AgentRun RunAgent(const std::vector<std::string>& args) {
  bp::ipstream out, err;
  bp::child c(Q7_AGENT, bp::args(args), bp::std_out > out, bp::std_err > err,
              bp::std_in < bp::null);
  AgentRun r;
  std::string line;
  while (std::getline(out, line)) r.out += line + "\n";
  while (std::getline(err, line)) r.err += line + "\n";
  c.wait();
  r.status = c.exit_code();
  return r;
}

TEST(AgentCommandLine, AnswersHelpAndVersionAndRefusesEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // texts each stream must contain ("" = must be empty)
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: velmq7ia-service", ""},
      {{"-h"}, 0, "Usage: velmq7ia-service", ""},
      {{"--version"}, 0, "velmq7ia-service 1.0.0", ""},
      {{"--start"}, 2, "", "unexpected argument '--start'\nUsage: velmq7ia-service"},
      {{"--help", "extra"}, 2, "", "unexpected argument '--help'"},
      {{"run"}, 2, "", "Usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const AgentRun r = RunAgent(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) EXPECT_EQ(r.out, "");
    else EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(AgentCommandLine, StartWithNothingInstalledSaysSoFirstAndStopsOnTerm) {
  q7::platform::testing::TempHostRoot root;
  bp::ipstream err;
  bp::child c(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root.Path().string(), bp::std_out > bp::null,
              bp::std_err > err, bp::std_in < bp::null);
  std::string first;
  ASSERT_TRUE(std::getline(err, first));
  EXPECT_NE(first.find("velmq7ia-service: not installed: no data folder at"), std::string::npos)
      << first;
  EXPECT_NE(first.find(root.Path().string()), std::string::npos) << first;
  // A stop ends it, whether it had come as far as its own signal handling or not.
  ::kill(c.id(), SIGTERM);
  c.wait();
  EXPECT_FALSE(c.running());
}

// Under a service manager: a start-up that fails (nothing installed) still reports the
// service started, since the agent stays up idle; the stop is announced before it runs.
TEST(AgentCommandLine, TellsTheServiceManagerItIdlesAndWhenItStops) {
  q7::platform::testing::TempHostRoot root;
  q7::testing::NotifySocket manager(root.Path() / "notify");
  ASSERT_TRUE(manager.Bound());
  bp::child c(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root.Path().string(),
              bp::env["NOTIFY_SOCKET"] = manager.Path().string(), bp::std_out > bp::null,
              bp::std_err > bp::null, bp::std_in < bp::null);
  EXPECT_EQ(manager.Next(std::chrono::seconds(30)), "READY=1");
  ::kill(c.id(), SIGTERM);
  EXPECT_EQ(manager.Next(std::chrono::seconds(30)), "STOPPING=1");
  c.wait();
  EXPECT_EQ(c.exit_code(), 0);
}

}  // namespace
