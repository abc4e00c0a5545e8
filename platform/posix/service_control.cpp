#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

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

}  // namespace

Status BlockStopSignals() {
  const sigset_t set = StopSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(SystemError(rc, "pthread_sigmask"));
  }
  return {};
}

Result<int> WaitStopSignal() {
  const sigset_t set = StopSet();
  int sig = 0;
  for (;;) {
    const int rc = sigwait(&set, &sig);
    if (rc == 0) return sig;
    if (rc != EINTR) return std::unexpected(SystemError(rc, "sigwait"));
  }
}

}  // namespace q7::platform
