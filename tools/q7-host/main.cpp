// q7-host: inspect and change the simulated host of a host root (Q7_HOST_ROOT): accounts,
// groups, sessions, registry, certificates, hardware facts. Used by tests, the demo and
// anyone debugging a machine.
#include <cstdio>

#include "platform/start_host.h"
#include "tools/q7-host/command.h"

namespace q7::host_tool {

platform::SimulatedHost& Host() {
  static platform::SimulatedHost host(platform::HostRootFromEnvironment());
  return host;
}

std::vector<CommandFamily>& Families() {
  static std::vector<CommandFamily> families;
  return families;
}

}  // namespace q7::host_tool

int main(int argc, char** argv) {
  q7::platform::Host::SetDefault(&q7::host_tool::Host());
  CLI::App app{"Inspect and change the simulated host under Q7_HOST_ROOT"};
  app.require_subcommand(1);
  for (auto& family : q7::host_tool::Families()) family(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return 0;
}
