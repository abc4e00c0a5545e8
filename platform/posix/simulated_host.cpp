/*
 * Builds a host whose files, accounts, registry, pipes and certificates live under one root
 * folder, while the clock and stop signals come from the POSIX layer. The constructor passes the
 * finished set of areas to ComposedHost and keeps only the path.
 */
#include "platform/simulated_host.h"

#include "platform/accounts.h"
#include "platform/certstore.h"
#include "platform/clock.h"
#include "platform/efs.h"
#include "platform/facts.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/posix/posix_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace q7::platform {

namespace {

HostAreas SimulatedAreas(const std::filesystem::path& root) {
  HostAreas a;
  a.files = posix::NewFiles(root / "ProgramData");
  a.accounts = posix::NewAccountStore(root / "accounts.json", root / "computer_name");
  a.registry = posix::NewRegistryFile(root / "registry.json");
  std::shared_ptr<Facts> machine = posix::NewMachineFacts();
  a.facts = posix::NewFixtureFacts(root / "facts", *machine);
  // The fixture facts were given `*machine`, not the shared pointer, so the areas carry the owner
  // along. Moving the pointer leaves the object at the same address.
  a.used.push_back(std::move(machine));
  a.pipes = posix::NewSocketPipes(root / "pipe");
  // A program started on this host runs on it too.
  a.processes = posix::NewProcesses({"Q7_HOST_ROOT=" + root.string()});
  a.service_control = posix::NewConsoleServiceControl();
  a.certificates = posix::NewCertFolders(root / "certstore");
  // Dereferences the certificates area, so that one has to be assigned first.
  a.encryption = posix::NewEfsSidecar(root / "certstore" / "efs.json", *a.certificates);
  a.clock = posix::NewSystemClock();
  return a;
}

}  // namespace

// The base is initialised before root_, so SimulatedAreas reads `root` before it is moved from.
SimulatedHost::SimulatedHost(std::filesystem::path root)
    : ComposedHost(SimulatedAreas(root)), root_(std::move(root)) {}

}  // namespace q7::platform
