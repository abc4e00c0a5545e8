/*
 * Opens a non-blocking Unix socket and gives its reads and writes the feel of blocking calls with
 * a time limit. Each of them tries the system call at once, sleeps in WaitFor only when it would
 * block, and then tries again. The deadline is fixed before the loop, so neither retries nor
 * signals extend it.
 */
#include "pam/agent_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/logon/logon_client.h"
#include "platform/sys_error.h"

namespace q7::pam {
namespace {

using Clock = std::chrono::steady_clock;

Error Unreachable(const Error& cause) {
  return Wrapf(logon::ErrAgentUnreachable(), "{} ({})", logon::ErrAgentUnreachable(), cause);
}

// Waits until `fd` is ready for `events` or `deadline` has passed.
Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Unreachable(Error("no answer in time"));
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up also counts as ready; the caller's next recv, send or SO_ERROR query
    // tells which it was.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR)
      return Unreachable(platform::LastSystemError("wait for the agent"));
  }
}

class AgentSocket final : public platform::PipeConnection {
 public:
  AgentSocket(int fd, std::chrono::milliseconds io_limit) : fd_(fd), io_limit_(io_limit) {}
  ~AgentSocket() override { ::close(fd_); }

  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (out.empty()) return std::size_t{0};
    // The limit restarts with each call, while read_deadline_ is a fixed moment: with a limit of 8
    // s and that moment 3 s away, this read gives up after 3 s.
    const auto deadline = std::min(Clock::now() + io_limit_, read_deadline_);
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
      // Zero means the agent closed its end; it is returned as a count, not an error.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Unreachable(platform::LastSystemError("read pipe"));
      }
      if (Status st = WaitFor(fd_, POLLIN, deadline); !st) return st.error();
    }
  }

  // A deadline of the caller's, on top of the limit every read has.
  void SetReadDeadline(Clock::time_point deadline) override { read_deadline_ = deadline; }

  Status Write(std::span<const std::uint8_t> data) override {
    // One deadline covers the whole of `data`; a partial send does not renew it.
    const auto deadline = Clock::now() + io_limit_;
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to an agent that has gone would raise SIGPIPE in the login
      // program.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Unreachable(platform::LastSystemError("write pipe"));
      }
      if (Status st = WaitFor(fd_, POLLOUT, deadline); !st) return st;
    }
    return {};
  }

  // Ends both directions but keeps the descriptor, which the destructor closes, so its number
  // cannot be reused while this object still holds it.
  Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  const int fd_;
  const std::chrono::milliseconds io_limit_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
};

}  // namespace

Result<std::unique_ptr<platform::PipeConnection>> DialAgent(const std::string& path,
                                                            std::chrono::milliseconds connect_limit,
                                                            std::chrono::milliseconds io_limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: a 108-byte sun_path takes at most 107
  // characters.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Unreachable(Errorf("invalid pipe path '{}'", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Unreachable(platform::LastSystemError("create pipe"));
  auto conn = std::make_unique<AgentSocket>(fd, io_limit);  // owns fd from here on
  const auto deadline = Clock::now() + connect_limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      // Writable only means the attempt has ended; SO_ERROR then tells whether it succeeded.
      if (Status st = WaitFor(fd, POLLOUT, deadline); !st) return st.error();
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Unreachable(platform::SystemError(err, "connect pipe " + path));
      break;
    }
    // A full backlog: the agent is busy; try again until the deadline.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    return Unreachable(platform::LastSystemError("connect pipe " + path));
  }
  return std::unique_ptr<platform::PipeConnection>(std::move(conn));
}

}  // namespace q7::pam
