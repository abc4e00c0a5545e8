// Scheduling of the calling thread. Stateless; any thread.
#pragma once

#include "lib/base/result.h"

namespace q7::platform {

// Gives the calling thread the lowest scheduling priority, for background work (making values
// ahead of use) that must yield to the work it serves. Cannot be undone for the thread.
Status RunAtLowestPriority();

}  // namespace q7::platform
