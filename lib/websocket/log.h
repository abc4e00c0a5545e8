// The component logger "lib_websocket" of the connection and the conversation; internal to this
// folder.
#pragma once

#include "lib/logger/logger.h"

namespace q7::websocket {

inline logger::Logger& Log() { return logger::Component<"lib_websocket">(); }

}  // namespace q7::websocket
