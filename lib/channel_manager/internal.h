// Shared between the files of package channel_manager only.
#pragma once

#include "lib/logger/logger.h"

namespace q7::channel_manager {

inline logger::Logger& Log() { return logger::Component<"lib_chanel_manager">(); }

}  // namespace q7::channel_manager
