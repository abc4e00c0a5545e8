/*
 * Receives SIGINT and SIGTERM synchronously through sigwait, without a signal handler.
 * BlockStopSignals has to come before WaitStopSignal, and before other threads are started: they
 * inherit the mask, and a thread that leaves these signals unblocked could take one with its
 * default action, ending the process.
 */
#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace q7::platform {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Console mode: the stop signals of a terminal or a supervisor.
class ConsoleServiceControl final : public ServiceControl {
 public:
  Status BlockStopSignals() override {
    const sigset_t set = StopSet();
    // The pthread call returns its error number directly, so errno is not consulted.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      return std::unexpected(SystemError(rc, "pthread_sigmask"));
    }
    return {};
  }

  Result<int> WaitStopSignal() override {
    const sigset_t set = StopSet();
    int sig = 0;
    for (;;) {
      const int rc = sigwait(&set, &sig);
      if (rc == 0) return sig;
      // An interrupted wait is simply repeated; other errors go to the caller.
      if (rc != EINTR) return std::unexpected(SystemError(rc, "sigwait"));
    }
  }
};

}  // namespace

namespace posix {

std::unique_ptr<ServiceControl> NewConsoleServiceControl() {
  return std::make_unique<ConsoleServiceControl>();
}

}  // namespace posix

Status BlockStopSignals() { return Host::Default().service_control().BlockStopSignals(); }

Result<int> WaitStopSignal() { return Host::Default().service_control().WaitStopSignal(); }

}  // namespace q7::platform
