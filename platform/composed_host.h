// A host made of separately built areas: what the simulated host and the Linux host share. A
// host builds its HostAreas (each area, plus the parts some areas use) and hands them over;
// the composed host owns them and gives each area out. Safe from any thread, like every host.
#pragma once

#include <memory>
#include <vector>

#include "platform/host.h"

namespace q7::platform {

struct HostAreas {
  // Parts the areas below hold references to (a login manager, the facts a decorator
  // forwards to): declared first, so destroyed after every area.
  std::vector<std::shared_ptr<void>> used;
  std::unique_ptr<Files> files;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Facts> facts;
  std::unique_ptr<Pipes> pipes;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<ServiceControl> service_control;
  std::unique_ptr<CertStore> certificates;
  std::unique_ptr<FileEncryption> encryption;  // may use certificates: declared after it
  std::unique_ptr<Clock> clock;
};

class ComposedHost : public Host {
 public:
  // Every area must be set.
  explicit ComposedHost(HostAreas areas);
  ~ComposedHost() override;
  ComposedHost(const ComposedHost&) = delete;
  ComposedHost& operator=(const ComposedHost&) = delete;

  Accounts& accounts() override { return *a_.accounts; }
  Files& files() override { return *a_.files; }
  Registry& registry() override { return *a_.registry; }
  Facts& facts() override { return *a_.facts; }
  Pipes& pipes() override { return *a_.pipes; }
  Processes& processes() override { return *a_.processes; }
  ServiceControl& service_control() override { return *a_.service_control; }
  CertStore& certificates() override { return *a_.certificates; }
  FileEncryption& encryption() override { return *a_.encryption; }
  Clock& clock() override { return *a_.clock; }

 private:
  HostAreas a_;
};

}  // namespace q7::platform
