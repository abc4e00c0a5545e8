// Shared by the files of this package only.
#pragma once

#include "lib/logger/logger.h"

namespace q7::auto_update {

// The component logger "lib_auto_update".
logger::Logger& Log();

}  // namespace q7::auto_update
