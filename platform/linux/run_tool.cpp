#include "platform/linux/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/sys_error.h"

namespace q7::platform::linux_host {
namespace {

// What every tool gets as its environment: a fixed search path for the helpers it starts
// itself and messages in English, nothing inherited from the agent.
constexpr const char* kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastSystemError("pipe");
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return {};
}

}  // namespace

Result<ToolRun> RunTool(std::span<const std::string> argv, std::string_view input) {
  if (argv.empty() || !argv.front().starts_with('/')) {
    return Error("a tool is run by its absolute path", kErrorInvalidParameter);
  }
  Fd in_read, in_write, out_read, out_write;
  // Standard input is a socket, not a pipe: a tool that exits without reading it must not
  // raise SIGPIPE in the agent, and send() can say so.
  {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return LastSystemError("socketpair");
    }
    in_read.Reset(fds[0]);
    in_write.Reset(fds[1]);
  }
  if (auto st = MakePipe(out_read, out_write); !st) return st.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDERR_FILENO);
  // The child starts with default signal handling and an empty mask, whatever the agent's
  // threads have blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(),
                                    const_cast<char* const*>(kEnvironment));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  in_read.Reset();
  out_write.Reset();
  if (spawned != 0) return SystemError(spawned, fmt::format("run {}", argv.front()));

  // The input is a line or two, far below a socket's buffer, so it is written whole before
  // the output is read. A tool that exits without reading it gives EPIPE here, not a signal.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n =
        ::send(in_write.Get(), input.data() + done, input.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  in_write.Reset();

  ToolRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out_read.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return LastSystemError(fmt::format("wait for {}", argv.front()));
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace q7::platform::linux_host
