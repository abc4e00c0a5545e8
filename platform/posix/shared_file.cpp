#include "platform/shared_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

// Holds an exclusive open-file-description lock on "<file>.lock" for its lifetime.
class FileGuard {
 public:
  static Result<FileGuard> Take(const fs::path& file) {
    const fs::path lock_path = fs::path(file).concat(".lock");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return LastSystemError("open " + lock_path.string());
    struct flock fl {};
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

// The pid in the name of a temporary file of WriteFileAtomic ("<name>.tmp.<pid>.<serial>"),
// or 0 when `name` is not one.
pid_t TemporaryFileOwner(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string_view serial = name.substr(dot + 1);
  const std::string_view rest = name.substr(0, dot);
  const std::size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || !rest.substr(0, pid_dot).ends_with(".tmp") ||
      pid_dot <= 4) {
    return 0;
  }
  const std::string_view pid_text = rest.substr(pid_dot + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(serial) || !digits(pid_text)) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return 0;
  return pid;
}

// Removes the temporary files that writers which died mid-write (a crash, a kill) left in
// `dir`. A file of a live process, this one included, may be a write in progress and stays;
// so does one whose owner cannot be told (a pid of another user counts as live). Best effort:
// a folder that cannot be read is left as it is.
void RemoveAbandonedTemporaries(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = TemporaryFileOwner(e->d_name);
    if (owner == 0 || owner == self) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

const Error& ErrCannotCreate() {
  static const Error err("the file cannot be created");
  return err;
}

namespace posix {

Status WriteFileAtomic(const fs::path& file, std::string_view data, unsigned mode) {
  // A name of its own per call, so two writers of the same file never share a temporary.
  static std::atomic<unsigned long> serial{0};
  fs::path tmp = fs::path(file).concat(".tmp." + std::to_string(::getpid()) + "." +
                                       std::to_string(serial.fetch_add(1)));
  // Created new, never opened through a link or over a file someone else made: a leftover of an
  // earlier process that had the same id is removed first.
  const int oflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), oflags, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), oflags, mode);
  if (fd < 0)
    return Error::Wrap(LastSystemError("open " + tmp.string()).Message(), ErrCannotCreate());
  Status st = WriteAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = LastSystemError("fsync " + tmp.string());
  // Set on every write, whatever the umask or an earlier file's bits.
  if (st && ::fchmod(fd, mode) != 0) st = LastSystemError("chmod " + tmp.string());
  ::close(fd);
  if (st && ::rename(tmp.c_str(), file.c_str()) != 0)
    st = LastSystemError("rename " + file.string());
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  RemoveAbandonedTemporaries(dir);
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

Status UpdateSharedFile(const fs::path& file, const SharedFileChange& change) {
  auto guard = FileGuard::Take(file);
  if (!guard) return guard.error();
  auto current = ReadUnlocked(file);
  if (!current) return current.error();
  auto next = change(*current);
  if (!next) return next.error();
  return WriteFileAtomic(file, *next, 0600);
}

}  // namespace posix

Status WriteFileAtomic(const fs::path& file, std::string_view data, unsigned mode) {
  return Host::Default().files().WriteFileAtomic(file, data, mode);
}

Result<std::optional<std::string>> ReadSharedFile(const fs::path& file) {
  return Host::Default().files().ReadSharedFile(file);
}

Status UpdateSharedFile(const fs::path& file, const SharedFileChange& change) {
  return Host::Default().files().UpdateSharedFile(file, change);
}

}  // namespace q7::platform
