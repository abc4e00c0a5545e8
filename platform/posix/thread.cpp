#include "platform/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace q7::platform {

Status RunAtLowestPriority() {
  // The idle policy: the thread runs only on a core nothing else wants, and any other thread
  // that wakes up takes the core from it at once (a nice value alone still leaves it its
  // share, and a wake-up may wait for it). Both apply to the calling thread alone on Linux.
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) return {};
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, 19) != 0) return LastSystemError("setpriority");
  return {};
}

}  // namespace q7::platform
