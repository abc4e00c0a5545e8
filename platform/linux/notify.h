// Telling the service manager how the agent's service stands (sd_notify): ready once the
// pipe answers, stopping when the stop begins. Without a service manager that listens
// (NOTIFY_SOCKET unset: a console run, a test) every call does nothing. Safe from any thread.
#pragma once

namespace q7::platform::linux_host {

// READY=1: the pipe answers. Repeating it is harmless.
void NotifyReady();
// STOPPING=1: the stop has begun.
void NotifyStopping();

}  // namespace q7::platform::linux_host
