#include "lib/utils/syslock.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "lib/utils/data_folder.h"
#include "lib/utils/utils_internal.h"
#include "platform/file_lock.h"

namespace q7::utils {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kAttempt{500};

// The lock file: inside the data folder when it exists, else the bare name (relative to the
// current folder).
fs::path GetLockPath(std::string_view name) {
  auto folder = GetDataFolder();
  if (!folder) {
    LOG_ERROR(internal::Log(), "getLockPath: {}", folder.error());
    return fs::path(name);
  }
  std::error_code ec;
  if (fs::is_directory(*folder, ec)) return *folder / name;
  return fs::path(name);
}

class SystemLock final : public ISystemLock {
 public:
  explicit SystemLock(fs::path filename) : filename_(std::move(filename)) {}

  Status Lock() override {
    m_.lock();
    auto lock = platform::FileLock::Acquire(filename_, milliseconds(-1));
    if (!lock) {
      m_.unlock();
      return lock.error();
    }
    handle_ = std::move(*lock);
    return {};
  }

  Status TryLock(milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    if (!m_.TryLock(timeout)) return ErrFileLockIsLocked();
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining.count() < 0) {
      m_.unlock();
      return ErrFileLockIsLocked();
    }
    auto lock = platform::FileLock::Acquire(filename_, remaining);
    if (!lock) {
      m_.unlock();
      if (Is(lock.error(), platform::ErrLockTimeout())) return ErrFileLockIsLocked();
      return lock.error();
    }
    handle_ = std::move(*lock);
    return {};
  }

  Status Unlock() override {
    Status result;
    if (handle_.Held()) {
      // The file goes while the lock is still held: a process waiting on this file then
      // notices it was deleted and locks the next one, so two holders can never coexist.
      std::error_code ec;
      if (fs::exists(filename_, ec) || ec) {
        if (!fs::remove(filename_, ec) && ec) {
          LOG_WARN(internal::Log(), "Remove file lock: {}", ec.message());
        }
      }
      result = handle_.Release();
    }
    m_.unlock();
    return result;
  }

 private:
  const fs::path filename_;  // fixed when the lock is made
  Mutex m_;
  platform::FileLock handle_;  // guarded by m_ (only the holder touches it)
};

}  // namespace

const Error& ErrFileLockIsLocked() {
  static const Error err("file lock is locked");
  return err;
}

const Error& ErrServiceAborted() {
  static const Error err("service aborted");
  return err;
}

bool Mutex::TryLock(milliseconds timeout) {
  if (m_.try_lock()) return true;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (m_.try_lock()) return true;
    std::this_thread::yield();
  }
  return false;
}

std::unique_ptr<ISystemLock> NewSystemLock(std::string_view name) {
  return std::make_unique<SystemLock>(GetLockPath(name));
}

Status EnterCritical(ISystemLock& lock, milliseconds timeout,
                     const std::function<bool()>& stopping) {
  if (timeout.count() < 0) return lock.Lock();
  const long long attempts = timeout / kAttempt;
  for (long long i = 0; i <= attempts; ++i) {
    if (stopping && stopping()) return ErrServiceAborted();
    Status st = lock.TryLock(kAttempt);
    if (st) return st;
    if (!Is(st.error(), ErrFileLockIsLocked())) return st;
  }
  return ErrFileLockIsLocked();
}

Status LeaveCritical(ISystemLock& lock) { return lock.Unlock(); }

}  // namespace q7::utils
