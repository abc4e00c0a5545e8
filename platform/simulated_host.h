// The simulated host: a whole machine kept under one folder, the host root, so tests and fleet
// simulations can run many independent agents on one machine. Under the root:
//   ProgramData/     the machine-wide application-data folder
//   accounts.json    local accounts, groups and sessions (shared with the tools)
//   computer_name    the computer name, when set (else the real host name)
//   registry.json    the registry
//   certstore/       certificate stores and the file-encryption sidecar
//   pipe/            the service pipe's endpoint
//   facts/           fixture files that stand in for hardware facts (platform/facts.h)
// Everything else (processes, stop signals, the clock, facts without a fixture) is the real
// machine's. Owns its areas; safe from any thread, like every host.
#pragma once

#include <filesystem>

#include "platform/composed_host.h"

namespace q7::platform {

class SimulatedHost final : public ComposedHost {
 public:
  explicit SimulatedHost(std::filesystem::path root);

  const std::filesystem::path& Root() const { return root_; }

 private:
  const std::filesystem::path root_;
};

}  // namespace q7::platform
