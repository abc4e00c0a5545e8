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
#include <memory>

#include "platform/host.h"

namespace q7::platform {

class SimulatedHost final : public Host {
 public:
  explicit SimulatedHost(std::filesystem::path root);
  ~SimulatedHost() override;
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  Accounts& accounts() override { return *accounts_; }
  Files& files() override { return *files_; }
  Registry& registry() override { return *registry_; }
  Facts& facts() override { return *facts_; }
  Pipes& pipes() override { return *pipes_; }
  Processes& processes() override { return *processes_; }
  ServiceControl& service_control() override { return *service_control_; }
  CertStore& certificates() override { return *certificates_; }
  FileEncryption& encryption() override { return *encryption_; }
  Clock& clock() override { return *clock_; }

 private:
  const std::filesystem::path root_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Facts> machine_facts_;  // what facts_ forwards to
  std::unique_ptr<Facts> facts_;
  std::unique_ptr<Pipes> pipes_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<ServiceControl> service_control_;
  std::unique_ptr<CertStore> certificates_;
  std::unique_ptr<FileEncryption> encryption_;  // uses certificates_
  std::unique_ptr<Clock> clock_;
};

}  // namespace q7::platform
