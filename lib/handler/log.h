// The package's component logger "lib_handler".
#pragma once

#include "lib/logger/logger.h"

namespace q7::handler {

inline logger::Logger& Log() {
  static logger::Logger& lg = logger::New("lib_handler");
  return lg;
}

}  // namespace q7::handler
