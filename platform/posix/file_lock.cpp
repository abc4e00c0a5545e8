/*
 * Provides an exclusive lock between cooperating holders, kept as a write lock on the first byte
 * of a lock file. Acquire opens the file, locks it and confirms that the path still names that
 * file before it returns the FileLock. The FileLock owns the descriptor, and closing it in
 * Release, the destructor or move assignment gives up the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/sys_error.h"

namespace q7::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{2};

struct flock FirstByte() {
  // The zero initialization is needed: the F_OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

// True when `fd` is still the file at `path` (the previous holder did not delete it).
bool StillLinked(int fd, const std::filesystem::path& path) {
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

const Error& ErrLockTimeout() {
  static const Error err("lock wait timed out");
  return err;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout) {
  const bool limited = timeout.count() >= 0;
  // A negative timeout waits without limit, and zero gives up as soon as the lock is found busy.
  // The deadline is set once, so reopening a replaced file does not extend the wait.
  const auto deadline = SteadyClock::now() + (limited ? timeout : std::chrono::milliseconds(0));
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return LastSystemError("open " + path.string());
    // From here the lock object owns fd, so the error returns and the next round of the outer loop
    // close it.
    FileLock lock(fd);
    struct flock fl = FirstByte();
    for (;;) {
      if (!limited) {
        // These locks belong to the open file description, not the process, so two Acquire calls
        // within one process also exclude each other.
        if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) break;
        if (errno == EINTR) continue;
        return LastSystemError("lock " + path.string());
      }
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EACCES) return LastSystemError("lock " + path.string());
      const auto now = SteadyClock::now();
      if (now >= deadline) return ErrLockTimeout();
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPoll, deadline - now));
    }
    if (StillLinked(fd, path)) return lock;
    // The holder deleted the file on release; lock whatever is at the path now.
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileLock::Release() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return LastSystemError("unlock");
  return {};
}

}  // namespace q7::platform
