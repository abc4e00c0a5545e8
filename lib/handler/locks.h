// The system-wide critical sections as the synchronisation takes them: SyncCritical before
// DBCritical, 5 seconds each, both released (SyncCritical first) when the holder goes out of
// scope. A failed acquisition is logged and leaves nothing held. For this package only; one
// thread owns a holder.
#pragma once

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

}  // namespace q7::handler::internal
