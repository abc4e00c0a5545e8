#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace q7::platform {

Status RunAtLowestPriority() {
  // On Linux a nice value set for a thread ID applies to that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, 19) != 0) return LastSystemError("setpriority");
  return {};
}

}  // namespace q7::platform
