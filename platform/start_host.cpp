/*
 * Picks the host from one environment variable, which both public functions read through the same
 * helper, so an unset and an empty value count alike.
 */
#include "platform/start_host.h"

#include <cstdlib>

#include "platform/linux/linux_host.h"
#include "platform/simulated_host.h"

namespace q7::platform {
namespace {

const char* HostRootVariable() {
  const char* root = std::getenv("Q7_HOST_ROOT");
  return root != nullptr && *root != '\0' ? root : nullptr;
}

}  // namespace

Result<ChosenHost> ChooseHost() {
  // Tested before the settings under "/" are loaded, so an unreadable settings file cannot fail a
  // simulated start.
  if (const char* root = HostRootVariable()) {
    return ChosenHost{std::make_unique<SimulatedHost>(root), fmt::format("simulated ({})", root)};
  }
  auto config = linux_host::LoadLinuxHostConfig("/");
  if (!config) return config.error();
  return ChosenHost{std::make_unique<linux_host::LinuxHost>(std::move(*config)),
                    "this machine (Linux)"};
}

std::filesystem::path HostRootFromEnvironment() {
  const char* root = HostRootVariable();
  return root != nullptr ? root : "/var/lib/velmq7ia";
}

}  // namespace q7::platform
