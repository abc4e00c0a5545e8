// q7-agentctl: the administrator's view of the agent on this machine.
//   q7-agentctl [--host-root DIR] status [--json]
// "status" shows at a glance whether the agent runs and answers on its pipe, the device
// status, the server connection with its last attempt and back-off, the readiness of the master
// key and the verifier store, the users in the stores and the activity records waiting for
// upload; --json prints the same as one JSON object with stable keys. It changes nothing and
// needs no secret. Exit status: 0 running, 3 not running, 4 not installed, 5 running but not
// answering on its pipe, 1 the tool could not find out, 2 bad command line.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/simulated_host.h"
#include "platform/start_host.h"
#include "tools/q7-agentctl/status.h"

int main(int argc, char** argv) {
  using namespace q7::agentctl;
  CLI::App app{"The administrator's view of the Velmora Q7 Identity Agent on this machine"};
  app.require_subcommand(1);
  std::string host_root;
  app.add_option("--host-root", host_root, "Host root of the simulated machine (Q7_HOST_ROOT)");
  auto* status = app.add_subcommand("status", "Show the agent's state at a glance");
  bool as_json = false;
  status->add_flag("--json", as_json, "One JSON object with stable keys, for scripts");
  int timeout_ms = 3000;
  status->add_option("--timeout-ms", timeout_ms, "How long the pipe may take to answer")
      ->check(CLI::Range(100, 60'000));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  // The host the agent of this machine runs on: the one given on the command line, else the
  // one the agent itself would choose.
  q7::platform::ChosenHost chosen;
  if (!host_root.empty()) {
    chosen = {std::make_unique<q7::platform::SimulatedHost>(host_root),
              "simulated (" + host_root + ")"};
  } else if (auto c = q7::platform::ChooseHost(); c) {
    chosen = std::move(*c);
  } else {
    std::cerr << "q7-agentctl: " << c.error().Message() << "\n";
    return kExitError;
  }
  q7::platform::Host::SetDefault(chosen.host.get());

  StatusOptions options;
  options.pipeTimeout = std::chrono::milliseconds(timeout_ms);
  StatusReport report = CollectStatus(options);
  report.host = chosen.description;
  std::cout << (as_json ? RenderJson(report) : RenderText(report)) << std::flush;
  return ExitCodeOf(report);
}
