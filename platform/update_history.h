// The history of system updates, read for a diagnostic only (an update still being installed
// can explain a failing database). The POSIX host has no such history: it is always empty.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"

namespace q7::platform {

struct UpdateHistoryEntry {
  std::string title;
  int result_code = 0;  // 1 in progress, 2 succeeded, 3 with errors, 4 failed, 5 aborted
};

Result<std::vector<UpdateHistoryEntry>> QueryUpdateHistory();

}  // namespace q7::platform
