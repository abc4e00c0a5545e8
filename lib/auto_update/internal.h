// Shared by the files of this package only.
#pragma once

#include "lib/logger/logger.h"

namespace q7::auto_update {

// The component logger "lib_auto_update".
inline logger::Logger& Log() { return logger::Component<"lib_auto_update">(); }

}  // namespace q7::auto_update
