#include "platform/update_history.h"

namespace q7::platform {

// This host keeps no history of system updates.
Result<std::vector<UpdateHistoryEntry>> QueryUpdateHistory() {
  return std::vector<UpdateHistoryEntry>{};
}

}  // namespace q7::platform
