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

SimulatedHost::SimulatedHost(std::filesystem::path root)
    : root_(std::move(root)),
      files_(posix::NewFiles(root_ / "ProgramData")),
      accounts_(posix::NewAccountStore(root_ / "accounts.json", root_ / "computer_name")),
      registry_(posix::NewRegistryFile(root_ / "registry.json")),
      machine_facts_(posix::NewMachineFacts()),
      facts_(posix::NewFixtureFacts(root_ / "facts", *machine_facts_)),
      pipes_(posix::NewSocketPipes(root_ / "pipe")),
      // A program started on this host runs on it too.
      processes_(posix::NewProcesses({"Q7_HOST_ROOT=" + root_.string()})),
      service_control_(posix::NewConsoleServiceControl()),
      certificates_(posix::NewCertFolders(root_ / "certstore")),
      encryption_(posix::NewEfsSidecar(root_ / "certstore" / "efs.json", *certificates_)),
      clock_(posix::NewSystemClock()) {}

SimulatedHost::~SimulatedHost() = default;

}  // namespace q7::platform
