// Detached programs on POSIX: the program is the grandchild of the caller. The intermediate
// process ends at once and is reaped here, so the program is adopted by the system's reaper and
// never becomes a zombie of the agent, and no thread has to wait for it. A close-on-exec pipe
// tells the caller whether the program really started: it reads end of file when exec
// succeeded, or the errno of the failure.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/sys_error.h"

namespace q7::platform {
namespace {

// The file to execute: `program` itself when it names a path, else the first executable regular
// file of that name in an absolute folder of PATH.
Result<std::string> FindOnPath(std::string_view program) {
  if (program.empty()) return Error("exec: no program named");
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return Errorf("exec: \"{}\": executable file not found in PATH", program);
}

void ReportAndExit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Status StartDetached(std::string_view program, std::span<const std::string> args) {
  auto file = FindOnPath(program);
  if (!file) return file.error();
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.emplace_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return LastSystemError("start " + *file + ": pipe");
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return SystemError(err, "start " + *file + ": fork");
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t child = ::fork();
    if (child < 0) ReportAndExit(report[1], errno);
    if (child > 0) ::_exit(0);
    // The program: its own process group, default signal handling, no inherited handles.
    ::setpgid(0, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      ::dup2(null_fd, STDIN_FILENO);
      ::close(null_fd);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(file->c_str(), argv.data());
    ReportAndExit(report[1], errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) return SystemError(child_err, "start " + *file);
  return {};
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace q7::platform
