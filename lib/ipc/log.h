// The component logger "lib_ipc" of the pipe framing, session keys and the SRP handshake; internal
// to this folder.
#pragma once

#include "lib/logger/logger.h"

namespace q7::ipc {

inline logger::Logger& Log() { return logger::Component<"lib_ipc">(); }

}  // namespace q7::ipc
