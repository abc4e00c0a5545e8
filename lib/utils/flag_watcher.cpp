/*
 * Keeps numbered booleans in a table that threads set and poll. Set and Unset change their whole
 * list under one writer lock, so no reader sees half of it. Wait re-reads the table between sleeps
 * and is not signalled, so a flag that flips and flips back within one interval can go unnoticed.
 */
#include "lib/utils/flag_watcher.h"

#include <thread>

#include "lib/base/no_destructor.h"

namespace q7::utils {

void FlagWatcher::SetAll(bool value, std::initializer_list<int> flags) {
  WriterMutexLock lock(m_);
  for (int f : flags) flags_[f] = value;
}

void FlagWatcher::Set(std::initializer_list<int> flags) { SetAll(true, flags); }
void FlagWatcher::Unset(std::initializer_list<int> flags) { SetAll(false, flags); }

bool FlagWatcher::Get(int flag) const {
  WriterMutexLock lock(m_);
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool value, const Context* ctx,
                       std::chrono::milliseconds timeout) const {
  // Whole intervals, rounded down: 250 ms gives 2 sleeps and 3 reads. The sign is tested first
  // because -1 ms / 100 ms would truncate to 0 and end the wait at once.
  const long long limit = timeout.count() >= 0 ? timeout / kPollInterval : -1;
  for (long long waits = 0;; ++waits) {
    {
      ReaderMutexLock lock(m_);
      auto it = flags_.find(flag);
      if ((it != flags_.end() && it->second) == value) return true;
    }
    if (limit >= 0 && waits >= limit) return false;
    if (ctx != nullptr) {
      if (!SleepFor(ctx->Token(), kPollInterval)) return false;
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

FlagWatcher& Flags() {
  static NoDestructor<FlagWatcher> flags;
  return *flags;
}

}  // namespace q7::utils
