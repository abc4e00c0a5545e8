// The component logger "lib_crypto" of the key material and protected memory of this package (both
// libraries); internal to this folder.
#pragma once

#include "lib/logger/logger.h"

namespace q7::crypto {

inline logger::Logger& Log() { return logger::Component<"lib_crypto">(); }

}  // namespace q7::crypto
