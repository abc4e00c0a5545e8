// The console mode of the service manager: the process runs in the foreground and an
// interrupt (SIGINT, or SIGTERM from a supervisor such as systemd) asks it to stop. Call
// BlockStopSignals on the main thread before any other thread starts, so that every thread
// inherits the blocked mask and only WaitStopSignal receives them, without polling. The
// ServiceControl area of a host holds these; the free functions forward to the default host's.
#pragma once

#include "lib/base/result.h"

namespace q7::platform {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Status BlockStopSignals() = 0;
  virtual Result<int> WaitStopSignal() = 0;
};

Status BlockStopSignals();
// Blocks the calling thread until a stop signal arrives; returns its number.
Result<int> WaitStopSignal();

}  // namespace q7::platform
