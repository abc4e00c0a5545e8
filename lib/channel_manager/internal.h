// Shared between the files of package channel_manager only.
#pragma once

#include "lib/logger/logger.h"

namespace q7::channel_manager {

logger::Logger& Log();

}  // namespace q7::channel_manager
