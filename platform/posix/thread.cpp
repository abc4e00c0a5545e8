#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include "platform/sys_error.h"

namespace q7::platform {

Status RunOnlyWhenIdle() {
  sched_param param{};
  param.sched_priority = 0;
  if (int rc = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param); rc != 0) {
    return SystemError(rc, "pthread_setschedparam");
  }
  return {};
}

}  // namespace q7::platform
