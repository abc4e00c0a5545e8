// The component logger "lib_service" of the service core and the pipe server; internal to this
// folder.
#pragma once

#include "lib/logger/logger.h"

namespace q7::service {

inline logger::Logger& Log() { return logger::Component<"lib_service">(); }

}  // namespace q7::service
