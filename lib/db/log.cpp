/*
 * Creates each component logger once, on first use, and returns that same instance afterwards.
 */
#include "lib/db/log.h"

namespace q7::db {

logger::Logger& Log() {
  static logger::Logger& lg = logger::New("lib_db");
  return lg;
}

logger::Logger& CryptoLog() {
  static logger::Logger& lg = logger::New("lib_crypto");
  return lg;
}

}  // namespace q7::db
