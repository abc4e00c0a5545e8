// The package's component logger "lib_handler".
#pragma once

#include "lib/logger/logger.h"

namespace q7::handler {

inline logger::Logger& Log() { return logger::Component<"lib_handler">(); }

}  // namespace q7::handler
