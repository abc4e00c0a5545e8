// The component loggers of this package (internal header): "lib_db" for the stores and
// "lib_crypto" for the file-encryption certificate work.
#pragma once

#include "lib/logger/logger.h"

namespace q7::db {

logger::Logger& Log();
logger::Logger& CryptoLog();

}  // namespace q7::db
