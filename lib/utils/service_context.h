// The service context: the process-wide stop signal, cancelled once by the service's Stop and
// never reset. Every long-lived loop and every blocking wait that must end at shutdown
// watches it; connection contexts derive from it.
#pragma once

#include "lib/base/context.h"

namespace q7::utils {

const Context& ServiceContext();
bool IsServiceAborted();

}  // namespace q7::utils
