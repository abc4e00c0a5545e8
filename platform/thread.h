// Scheduling of the calling thread. Stateless; any thread.
#pragma once

#include "lib/base/result.h"

namespace q7::platform {

// Lets the calling thread run only on a core nothing else wants: background work (making
// values ahead of use) then never delays the work it serves. Cannot be undone for the thread.
Status RunOnlyWhenIdle();

}  // namespace q7::platform
