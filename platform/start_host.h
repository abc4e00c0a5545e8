// The choice a program makes once, at start, of the host it runs on (then given to
// Host::SetDefault): the simulated host under Q7_HOST_ROOT when that variable is set (tests,
// the demo, simulated fleets), otherwise this machine itself, the Linux host. The only place
// that reads Q7_HOST_ROOT.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "platform/host.h"

namespace q7::platform {

struct ChosenHost {
  std::unique_ptr<Host> host;
  // What the status view and the tools show: "simulated (<root>)" or "this machine (Linux)".
  std::string description;
};

// The simulated host when Q7_HOST_ROOT is set and not empty, else the Linux host on "/" with
// its settings file (platform/linux/linux_host.h); fails only when that file is unreadable.
Result<ChosenHost> ChooseHost();

// For the tools that only ever work on a simulated machine: Q7_HOST_ROOT, or
// /var/lib/velmq7ia when it is unset or empty.
std::filesystem::path HostRootFromEnvironment();

}  // namespace q7::platform
