// The system-wide critical sections as the synchronisation takes them: SyncCritical before
// DBCritical, 5 seconds each, both released (SyncCritical first) when the holder goes out of
// scope. A failed acquisition is logged and leaves nothing held. For this package only; one
// thread owns a holder.
//
// Also the stop check of the long applies that run under those sections: between whole users
// (or whole batches of users) an apply asks `Stopping`, and when the service is stopping it
// ends there, so a stop never waits for the rest of a large answer. Whatever was applied is
// whole; the rest is left for the next pass. The sections and the stop signal are the
// synchronisation's own (SyncEnv).
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/handler/sync_env.h"

namespace q7::handler::internal {

class CriticalSections {
 public:
  // Takes SyncCritical (when `with_sync`) and then DBCritical, those of `env`.
  CriticalSections(const SyncEnv& env, bool with_sync);
  ~CriticalSections();
  CriticalSections(const CriticalSections&) = delete;
  CriticalSections& operator=(const CriticalSections&) = delete;

  // True when every section asked for is held.
  bool Held() const { return held_; }

 private:
  const SyncEnv& env_;
  bool sync_ = false;  // SyncCritical held
  bool db_ = false;    // DBCritical held
  bool held_ = false;
};

// The users of an answer applied between two stop checks: each batch is written to both
// stores and applied to the local accounts before the next one starts, so a stop leaves whole
// users behind. Small enough that a batch ends well within the stop's grace period on a loaded
// machine (a 10,000-user answer once took 15.7 s at a load average of 10-15, so about 3 s a
// batch), large enough that the store commits stay few: each one waits for the disk, and with
// 256 users a batch the 10,000-user answer took 1.6 times as long as with 2048.
inline constexpr std::size_t kApplyBatch = 2048;

// True when the service is stopping and the apply named `what` ("user answer", ...) must end
// before its next step; it then logs, once, that the apply ended early with `done` users
// applied and `left` not.
bool Stopping(const SyncEnv& env, std::string_view what, std::size_t done, std::size_t left);

}  // namespace q7::handler::internal
