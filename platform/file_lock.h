// Exclusive byte-range locks on a lock file (byte 0, length 1), excluding every other holder
// of the same file, in this process or another. A FileLock owns its open handle; closing it
// releases the lock. One thread uses a FileLock at a time.
#pragma once

#include <chrono>
#include <filesystem>

#include "lib/base/result.h"

namespace q7::platform {

// The lock stayed taken by someone else until the time limit.
const Error& ErrLockTimeout();

class FileLock {
 public:
  FileLock() = default;
  // Opens (creating, 0600) `path` and takes the exclusive lock, waiting at most `timeout`
  // (whole milliseconds; negative: no limit). A lock file that is deleted by its previous
  // holder while we wait is not trusted: the lock is retaken on the file now at `path`.
  static Result<FileLock> Acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds timeout);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool Held() const { return fd_ >= 0; }
  // Closes the handle, which releases the lock.
  Status Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace q7::platform
