// System-wide critical sections: an in-process mutex (threads of the agent exclude each
// other without touching the file) plus an exclusive lock on the first byte of a lock file
// in the data folder (other processes locking the same file are excluded too). The lock
// file exists only while the section is held. Whoever needs both SyncCritical and
// DBCritical takes SyncCritical first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/base/result.h"

namespace q7::utils {

// "file lock is locked" and "service aborted": callers compare with Is().
const Error& ErrFileLockIsLocked();
const Error& ErrServiceAborted();

// An in-process mutex that can also be tried for a while: TryLock spins with yields (it never
// sleeps) until it takes the mutex or the time is up.
class Mutex {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }
  bool TryLock(std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
};

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual Status Lock() = 0;
  virtual Status TryLock(std::chrono::milliseconds timeout) = 0;
  virtual Status Unlock() = 0;
};

// A lock on the file `name` inside the data folder (the bare name when there is none). The
// path is fixed when the lock is made.
std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name);

// Bounded, abortable acquisition: timeout / 500 ms + 1 attempts of 500 ms each, asking
// `stopping` (the caller's test of the service context) before each attempt; "service aborted"
// when it answers true. Every caller passes 5 seconds.
Status EnterCritical(ISystemLock& lock, std::chrono::milliseconds timeout,
                     const std::function<bool()>& stopping);
Status LeaveCritical(ISystemLock& lock);

}  // namespace q7::utils
