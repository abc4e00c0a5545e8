#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/sys_error.h"
#include "platform/write_faults.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive open-file-description lock on "<file>.lock" for its lifetime.
class FileGuard {
 public:
  static Result<FileGuard> Take(const fs::path& file) {
    const fs::path lock_path = fs::path(file).concat(".lock");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LastSystemError("open " + lock_path.string());
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      Error err = LastSystemError("lock " + lock_path.string());
      ::close(fd);
      return err;
    }
    return FileGuard(fd);
  }
  FileGuard(FileGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileGuard(const FileGuard&) = delete;
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
  }

 private:
  explicit FileGuard(int fd) : fd_(fd) {}
  int fd_;
};

Result<std::optional<std::string>> ReadUnlocked(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return LastSystemError("open " + file.string());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = LastSystemError("read " + file.string());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status WriteAll(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError("write " + file.string());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

const Error& ErrCannotCreate() {
  static const Error err("the file cannot be created");
  return err;
}

Status WriteFileAtomic(const fs::path& file, std::string_view data, unsigned mode) {
  // A name of its own per call, so two writers of the same file never share a temporary.
  static std::atomic<unsigned long> serial{0};
  fs::path tmp = fs::path(file).concat(".tmp." + std::to_string(::getpid()) + "." +
                                       std::to_string(serial.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Wrap(LastSystemError("open " + tmp.string()).Message(), ErrCannotCreate());
  const WriteVerdict verdict = CheckFileWrite(data.size());
  Status st = WriteAll(fd, data.substr(0, verdict.allowed), tmp);
  if (st && verdict.fail) st = SystemError(EIO, "write " + tmp.string());
  if (st && ::fsync(fd) != 0) st = LastSystemError("fsync " + tmp.string());
  // Set on every write, whatever the umask or an earlier file's bits.
  if (st && ::fchmod(fd, mode) != 0) st = LastSystemError("chmod " + tmp.string());
  ::close(fd);
  if (st && ::rename(tmp.c_str(), file.c_str()) != 0) st = LastSystemError("rename " + file.string());
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> ReadSharedFile(const fs::path& file) {
  auto guard = FileGuard::Take(file);
  if (!guard) return guard.error();
  return ReadUnlocked(file);
}

Status UpdateSharedFile(
    const fs::path& file,
    const std::function<Result<std::string>(const std::optional<std::string>&)>& change) {
  auto guard = FileGuard::Take(file);
  if (!guard) return guard.error();
  auto current = ReadUnlocked(file);
  if (!current) return current.error();
  auto next = change(*current);
  if (!next) return next.error();
  return WriteFileAtomic(file, *next, 0600);
}

}  // namespace q7::platform
