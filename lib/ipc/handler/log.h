// The component logger "lib_ipc" of the pipe actions (the same component as the pipe server);
// internal to this folder.
#pragma once

#include "lib/logger/logger.h"

namespace q7::ipc::handler {

inline logger::Logger& Log() { return logger::Component<"lib_ipc">(); }

}  // namespace q7::ipc::handler
