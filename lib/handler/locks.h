// The system-wide critical sections as the synchronisation takes them: SyncCritical before
// DBCritical, 5 seconds each, both released (SyncCritical first) when the holder goes out of
// scope. A failed acquisition is logged and leaves nothing held. For this package only; one
// thread owns a holder.
//
// Also the stop check of the long applies that run under those sections: between whole users
// (or whole batches of users) an apply asks `Stopping`, and when the service is stopping it
// ends there, so a stop never waits for the rest of a large answer. Whatever was applied is
// whole; the rest is left for the next pass.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/utils/syslock.h"

namespace q7::handler::internal {

class CriticalSections {
 public:
  // Takes SyncCritical (when `with_sync`) and then DBCritical.
  explicit CriticalSections(bool with_sync);
  ~CriticalSections();
  CriticalSections(const CriticalSections&) = delete;
  CriticalSections& operator=(const CriticalSections&) = delete;

  // True when every section asked for is held.
  bool Held() const { return held_; }

 private:
  bool sync_ = false;  // SyncCritical held
  bool db_ = false;    // DBCritical held
  bool held_ = false;
};

// True when the service is stopping and the apply named `what` ("user answer", ...) must end
// before its next step; it then logs, once, that the apply ended early with `done` users
// applied and `left` not. Runs the step hook first (tests).
bool Stopping(std::string_view what, std::size_t done, std::size_t left);

// Tests only: `hook` runs on the applying thread at every stop check, after the step before
// it was applied; an empty function removes it. Set while no apply runs.
void SetStopCheckHookForTest(std::function<void()> hook);

}  // namespace q7::handler::internal
