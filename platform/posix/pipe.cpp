/*
 * Carries named pipes over Unix domain stream sockets, one socket file per name in a single
 * folder. SocketPipes turns a name into a path, then either connects to it or builds a listener.
 * Listening takes a lock file first, clears a dead endpoint, binds under a temporary name and
 * renames that into place. The SocketListener then holds the socket, an eventfd for wake-ups and
 * the lock. Accepted and dialled sockets both become SocketConnection objects, whose Close only
 * shuts the stream down while the destructor frees the descriptor.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "lib/base/mutex.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace q7::platform {

const Error& ErrPipeClosed() {
  static const Error err("pipe listener closed");
  return err;
}

// One shared instance, so callers can still recognise the condition with Is after ListenIn has
// wrapped it with the pipe name.
const Error& ErrPipeBusy() {
  static const Error err("All pipe instances are busy");
  return err;
}

const Error& ErrPipeTimeout() {
  static const Error err("pipe read timed out");
  return err;
}

const Error& ErrPipeExhausted() {
  static const Error err("pipe accept out of resources");
  return err;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kWindowsPrefix = R"(\\.\pipe\)";

Result<sockaddr_un> AddressOf(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating zero must fit as well: with the 108-byte sun_path of Linux, 107 bytes is the
  // longest path accepted.
  if (s.size() >= sizeof addr.sun_path) {
    return Errorf("pipe path too long ({} bytes): {}", s.size(), s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Whether a listener answers on `path` right now.
bool Answers(const sockaddr_un& addr) {
  int fd = NewSocket();
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

class SocketConnection final : public PipeConnection {
 public:
  // Takes ownership of `fd`, which must be a blocking socket: Read and Write report EAGAIN as a
  // failure.
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (out.empty()) return std::size_t{0};
    // Loaded once per call, so a deadline set while a Read is waiting takes effect at the next
    // Read.
    const SteadyClock::time_point deadline{SteadyClock::duration(deadline_.load())};
    for (;;) {
      if (deadline != SteadyClock::time_point::max()) {
        // Rounded up so that a timeout is never reported early: 0.4 ms left becomes a 1 ms wait,
        // where truncation would give 0 and fail at once.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return ErrPipeTimeout();
        pollfd p{fd_, POLLIN, 0};
        // poll takes an int of milliseconds, so a deadline more than about 24 days away is waited
        // for in several rounds.
        const int rc =
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (rc < 0 && errno != EINTR) return LastSystemError("read pipe");
        if (rc <= 0) continue;  // the deadline is tested again
      }
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return LastSystemError("read pipe");
    }
  }

  void SetReadDeadline(SteadyClock::time_point deadline) override {
    deadline_.store(deadline.time_since_epoch().count());
  }

  Status Write(std::span<const std::uint8_t> data) override {
    // Held until all bytes are sent. A large write may take several sends, and another thread's
    // data must not land between them.
    std::lock_guard lock(write_mu_);
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE, which by
      // default ends the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastSystemError("write pipe");
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    // shutdown, not close: a thread blocked in Read wakes with end of stream, and the
    // descriptor number stays ours until the destructor.
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      return LastSystemError("close pipe");
    }
    return {};
  }

 private:
  const int fd_;  // constant after construction
  std::atomic<bool> closed_{false};
  // The maximum stands for no deadline; Read then skips poll and blocks in recv.
  std::atomic<SteadyClock::rep> deadline_{
      SteadyClock::time_point::max().time_since_epoch().count()};
  std::mutex write_mu_;  // makes each Write one unit
};

class SocketListener final : public PipeListener {
 public:
  SocketListener(int fd, int wake_fd, int lock_fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd),
        wake_fd_(wake_fd),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        lock_fd_(lock_fd) {}

  // Close gives up the name and the lock. The other two descriptors are closed only here because
  // an Accept may still be polling them after Close, so no Accept may be running when the listener
  // is destroyed.
  ~SocketListener() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_fd_);
  }

  Result<std::unique_ptr<PipeConnection>> Accept(std::stop_token stop) override {
    // If a stop was already requested, the callback runs right here. Its destructor waits for a
    // callback in progress, so Wake is not called through it after Accept returns.
    std::stop_callback on_stop(stop, [this] { Wake(); });
    for (;;) {
      if (closed_.load() || stop.stop_requested()) return ErrPipeClosed();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return LastSystemError("accept pipe");
      }
      if (fds[1].revents != 0) {
        // Returning here leaves the eventfd readable, so a later Accept can find a count that was
        // meant for an earlier one. It drains that count below and waits again.
        if (closed_.load() || stop.stop_requested()) return ErrPipeClosed();
        // A stop of another caller's Accept: consume it and keep waiting.
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
        continue;
      }
      // On Linux the new socket does not inherit O_NONBLOCK from the listener, which gives
      // SocketConnection the blocking descriptor it needs.
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) return std::unique_ptr<PipeConnection>(new SocketConnection(conn));
      // Another Accept may have taken the client since poll returned. The non-blocking listener
      // then gives EAGAIN instead of a wait that Wake could not end.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      if (closed_.load()) return ErrPipeClosed();
      // The client stays queued and the listener stays open, so Accept can be called again. A
      // retry without a pause is likely to fail at once, because poll still finds the client
      // waiting.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Error cause = LastSystemError("accept pipe");
        return Wrapf(ErrPipeExhausted(), "{} ({})", ErrPipeExhausted(), cause);
      }
      return LastSystemError("accept pipe");
    }
  }

  Status Close() override {
    // A second Close running at the same time waits here until the first has removed the name,
    // then returns success.
    MutexLock lock(close_mu_);
    if (closed_.exchange(true)) return {};
    Status result;
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN && errno != EINVAL) {
      result = LastSystemError("close pipe listener");
    }
    // Remove the name only while it is still ours: a successor may already own the path.
    struct stat st {};
    // Done before the lock is released, which keeps another ListenIn on the same lock file from
    // publishing its socket between this check and the unlink.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
    Wake();
    return result;
  }

 private:
  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Constant after construction.
  const int fd_;
  const int wake_fd_;
  const std::filesystem::path path_;
  const dev_t dev_;
  const ino_t ino_;

  std::atomic<bool> closed_{false};
  Mutex close_mu_;
  int lock_fd_ Q7_GUARDED_BY(close_mu_);
};

// Closes a descriptor on every early return of ListenPipe.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1, so the destructor closes nothing.
  int release() { return std::exchange(fd, -1); }
};

// Makes the pipe folder (owner-writable only) when it is missing, and refuses one that
// another account owns or that others may write to: whoever can write there can replace the
// endpoint, or its lock file, and take the logon component's requests.
Status OwnPipeFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  // Only the parents are made here. The folder itself is left to mkdir, which sets its mode and
  // lets an existing folder through to the checks below.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return SystemError(ec.value(), fmt::format("create pipe folder {}", dir.string()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return LastSystemError(fmt::format("create pipe folder {}", dir.string()));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0)
    return LastSystemError(fmt::format("stat pipe folder {}", dir.string()));
  if (!S_ISDIR(st.st_mode)) return Errorf("pipe folder {} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) {
    return Errorf("pipe folder {} is owned by someone else (uid {})", dir.string(), st.st_uid);
  }
  // Mode 0775 is refused for its group write bit and 0755 passes. The sticky bit makes no
  // difference: 01777 is refused too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("pipe folder {} is writable by others (mode {:o})", dir.string(),
                  st.st_mode & 07777);
  }
  return {};
}

Result<std::filesystem::path> PipePathIn(const std::filesystem::path& folder,
                                         std::string_view name) {
  // The prefixed and the bare form of a name lead to the same path. The prefix alone leaves an
  // empty name, which is refused next.
  if (name.starts_with(kWindowsPrefix)) name.remove_prefix(kWindowsPrefix.size());
  // These tests keep the result directly inside `folder`. The explicit length 3 makes the zero
  // byte part of the searched set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Errorf("invalid pipe name '{}'", name);
  }
  return folder / std::string(name);
}

Result<std::unique_ptr<PipeListener>> ListenIn(const std::filesystem::path& folder,
                                               std::string_view name) {
  auto path = PipePathIn(folder, name);
  if (!path) return path.error();
  auto addr = AddressOf(*path);
  if (!addr) return addr.error();
  const std::filesystem::path dir = path->parent_path();
  if (auto st = OwnPipeFolder(dir); !st) return st.error();

  // Ownership of the name: one exclusive lock file per name, held while listening.
  const std::filesystem::path lock_path = dir / (path->filename().native() + ".lock");
  FdGuard lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return LastSystemError(fmt::format("open {}", lock_path.string()));
  // flock belongs to the open file, so a second ListenIn in this same process is refused as well,
  // and the kernel drops the lock if the process dies.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Wrapf(ErrPipeBusy(), "{} ({})", ErrPipeBusy(), name);
    return LastSystemError(fmt::format("lock {}", lock_path.string()));
  }
  // Catches a listener that is alive without holding this lock file, for instance after the file
  // was deleted. Unlinking its socket would cut it off from new clients.
  if (Answers(*addr)) return Wrapf(ErrPipeBusy(), "{} ({})", ErrPipeBusy(), name);

  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("{} exists and is not a pipe", path->string());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return LastSystemError(fmt::format("remove stale pipe {}", path->string()));
    }
  }

  // Bound under a private name, made owner-only, then moved into place: the endpoint is
  // never reachable with wider permissions.
  static std::atomic<unsigned> counter{0};
  // The process id and counter keep attempts apart: for "svc" in process 41, the first name is
  // ".svc.41.0".
  const std::filesystem::path tmp =
      dir / fmt::format(".{}.{}.{}", path->filename().native(), ::getpid(), counter++);
  // The temporary path is longer than the final one, so a name that just fits in sun_path can
  // still be refused here.
  auto tmp_addr = AddressOf(tmp);
  if (!tmp_addr) return tmp_addr.error();
  FdGuard sock{NewSocket()};
  if (sock.fd < 0) return LastSystemError("create pipe");
  ::unlink(tmp.c_str());
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&*tmp_addr), sizeof *tmp_addr) != 0) {
    return LastSystemError(fmt::format("bind {}", tmp.string()));
  }
  // listen comes before the rename, so a client that finds the published name can already connect.
  if (::chmod(tmp.c_str(), 0600) != 0 || ::listen(sock.fd, SOMAXCONN) != 0 ||
      ::fcntl(sock.fd, F_SETFL, O_NONBLOCK) != 0) {
    // The error is captured before unlink, which may overwrite errno.
    Error err = LastSystemError(fmt::format("listen {}", tmp.string()));
    ::unlink(tmp.c_str());
    return err;
  }
  // rename replaces the name in one step. The lstat then records the device and inode that Close
  // later compares.
  if (::rename(tmp.c_str(), path->c_str()) != 0 || ::lstat(path->c_str(), &st) != 0) {
    Error err = LastSystemError(fmt::format("publish {}", path->string()));
    ::unlink(tmp.c_str());
    return err;
  }
  // Non-blocking because two Accepts can see the same count: the one that reads second must get an
  // error, not hang.
  FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) {
    Error err = LastSystemError("create pipe wake event");
    ::unlink(path->c_str());
    return err;
  }
  return std::unique_ptr<PipeListener>(new SocketListener(
      sock.release(), wake.release(), lock.release(), *path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<PipeConnection>> DialIn(const std::filesystem::path& folder,
                                               std::string_view name) {
  auto path = PipePathIn(folder, name);
  if (!path) return path.error();
  auto addr = AddressOf(*path);
  if (!addr) return addr.error();
  FdGuard fd{NewSocket()};
  if (fd.fd < 0) return LastSystemError("create pipe");
  int rc;
  do {
    rc = ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  // There is no waiting for a listener to appear: a missing name or a socket file nobody listens
  // on fails here.
  if (rc != 0) return LastSystemError(fmt::format("connect pipe {}", name));
  return std::unique_ptr<PipeConnection>(new SocketConnection(fd.release()));
}

// Pipes as Unix domain sockets in one folder.
class SocketPipes final : public Pipes {
 public:
  explicit SocketPipes(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<std::filesystem::path> PipePath(std::string_view name) override {
    return PipePathIn(folder_, name);
  }
  Result<std::unique_ptr<PipeListener>> Listen(std::string_view name) override {
    return ListenIn(folder_, name);
  }
  Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name) override {
    return DialIn(folder_, name);
  }

 private:
  const std::filesystem::path folder_;
};

}  // namespace

namespace posix {

// Names are separate per folder, since both the socket and its lock file live in `dir`.
std::unique_ptr<Pipes> NewSocketPipes(std::filesystem::path dir) {
  return std::make_unique<SocketPipes>(std::move(dir));
}

}  // namespace posix

Result<std::filesystem::path> PipePath(std::string_view name) {
  return Host::Default().pipes().PipePath(name);
}

Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view name) {
  return Host::Default().pipes().Listen(name);
}

Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name) {
  return Host::Default().pipes().Dial(name);
}

}  // namespace q7::platform
