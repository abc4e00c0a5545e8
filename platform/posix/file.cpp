#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sys_error.h"
#include "platform/write_faults.h"

namespace q7::platform {
namespace {

Status WriteFd(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError(what);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<File> File::Open(const std::filesystem::path& path, unsigned flags, unsigned perm) {
  int oflags = O_CLOEXEC;
  const bool read = flags & kOpenRead;
  const bool write = flags & (kOpenWrite | kOpenAppend);
  oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenExclusive) oflags |= O_EXCL | O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSystemError("open " + path.string());
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view data) {
  if (fd_ < 0) return Error("write: file is not open");
  const WriteVerdict verdict = CheckFileWrite(data.size());
  if (verdict.fail) {
    (void)WriteFd(fd_, data.substr(0, verdict.allowed), "write");
    return SystemError(EIO, "write");
  }
  return WriteFd(fd_, data, "write");
}

Result<std::uint64_t> File::Size() const {
  struct stat st{};
  if (fd_ < 0) return Error("stat: file is not open");
  if (::fstat(fd_, &st) != 0) return LastSystemError("stat");
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::Sync() {
  if (fd_ < 0) return Error("sync: file is not open");
  if (::fsync(fd_) != 0) return LastSystemError("sync");
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close() even when it reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemError("close");
  return {};
}

Result<std::string> File::ReadAll() {
  if (fd_ < 0) return Error("read: file is not open");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError("read");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status RedirectStdErr(const File& file) {
  if (file.fd_ < 0) return Error("redirect standard error: file is not open");
  int rc;
  do {
    rc = ::dup2(file.fd_, STDERR_FILENO);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return LastSystemError("redirect standard error");
  return {};
}

Status WriteStdOut(std::string_view data) { return WriteFd(STDOUT_FILENO, data, "write stdout"); }
Status WriteStdErr(std::string_view data) { return WriteFd(STDERR_FILENO, data, "write stderr"); }

Status SetPermissions(const std::filesystem::path& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    return LastSystemError("chmod " + path.string());
  }
  return {};
}

}  // namespace q7::platform
