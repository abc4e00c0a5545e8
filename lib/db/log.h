// The component loggers of this package (internal header): "lib_db" for the stores and
// "lib_crypto" for the file-encryption certificate work, which is the crypto package's.
#pragma once

#include "lib/logger/logger.h"

namespace q7::db {

inline logger::Logger& Log() { return logger::Component<"lib_db">(); }
inline logger::Logger& CryptoLog() { return logger::Component<"lib_crypto">(); }

}  // namespace q7::db
