#include "platform/linux/notify.h"

#include <systemd/sd-daemon.h>

namespace q7::platform::linux_host {

// The manager's answer is not checked: a lost notification is the manager's to time out on,
// and the agent has nothing better to do about it.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }
void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace q7::platform::linux_host
