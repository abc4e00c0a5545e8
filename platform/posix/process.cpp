// Detached programs on POSIX: the program is the grandchild of the caller, in a session of its own.
// The intermediate process ends at once and is reaped here, so the program is adopted by the
// system's reaper and never becomes a zombie of the agent, and no thread has to wait for it. A
// close-on-exec pipe tells the caller whether the program really started: it reads end of file when
// exec succeeded, or the errno of the failure.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "platform/posix/posix_host.h"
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

[[noreturn]] void ReportAndExit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

// In a new child: a session and process group of its own (a signal to the caller's group or
// session does not reach it), the file creation mask 022, default signal handling, standard input
// from /dev/null, no inherited handle but the standard ones, then the program. Only
// async-signal-safe calls.
[[noreturn]] void ExecChild(const std::string& file, char* const* argv, char* const* envp,
                            int report_fd) {
  ::setsid();
  ::umask(022);  // the conventional mask, not the agent's owner-only one (ProtectProcess)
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
  ::execve(file.c_str(), argv, envp);
  ReportAndExit(report_fd, errno);
}

struct Argv {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> args) : owned(std::move(args)) {
    for (auto& a : owned) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
};

// The caller's environment with `set` ("NAME=value" each) in place of variables of the same
// names, made before a fork.
struct Envp {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  Envp(std::span<const std::string> set) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& s : set) replaced = replaced || s.starts_with(name);
      if (!replaced) owned.emplace_back(entry);
    }
    owned.insert(owned.end(), set.begin(), set.end());
    for (auto& e : owned) ptrs.push_back(e.data());
    ptrs.push_back(nullptr);
  }
};

// The errno a child reported through the close-on-exec pipe, or 0 when exec succeeded.
int ReadReport(int fd) {
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof child_err) ? child_err : 0;
}

// Runs `file` to its end (at most `limit`) and fails unless it exits with status 0. A program
// still running at the limit is killed by its id.
Status RunToEnd(const std::string& file, Argv argv, std::chrono::milliseconds limit) {
  Envp envp({});
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return LastSystemError("start " + file + ": pipe");
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return SystemError(err, "start " + file + ": fork");
  }
  if (pid == 0) {
    ::close(report[0]);
    ExecChild(file, argv.ptrs.data(), envp.ptrs.data(), report[1]);
  }
  ::close(report[1]);
  const int child_err = ReadReport(report[0]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return LastSystemError("wait for " + file);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Errorf("{} did not finish within {} s", file,
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (child_err != 0) return SystemError(child_err, "start " + file);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("{} failed (status {})", file,
                  WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return {};
}

// The environment a program started by the service manager keeps from the agent: it starts
// from the manager's clean environment otherwise.
constexpr const char* kKeptEnvironment[] = {"PATH"};

// How long the service manager may take to start a unit.
constexpr std::chrono::seconds kManagerStartLimit{30};

Status StartDetachedImpl(std::string_view program, std::span<const std::string> args,
                         std::span<const std::string> env) {
  auto file = FindOnPath(program);
  if (!file) return file.error();
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.emplace_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  Argv argv(std::move(owned));
  Envp envp(env);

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
    ExecChild(*file, argv.ptrs.data(), envp.ptrs.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const int child_err = ReadReport(report[0]); child_err != 0)
    return SystemError(child_err, "start " + *file);
  return {};
}

Status StartOutsideServiceImpl(std::string_view program, std::span<const std::string> args,
                               bool systemd, std::span<const std::string> env) {
  auto runner =
      systemd ? FindOnPath("systemd-run") : Result<std::string>(Error("no service manager"));
  if (!runner) return StartDetachedImpl(program, args, env);
  auto file = FindOnPath(program);
  if (!file) return file.error();
  // A transient service rather than a scope: a scope only moves the process to another control
  // group, and the program would keep the agent's sandbox (read-only system folders, its
  // capability bounding set, no new privileges), which an installer cannot work in.
  static std::atomic<unsigned> serial{0};
  std::vector<std::string> owned = {*runner,
                                    "--unit=velmq7ia-installer-" + std::to_string(::getpid()) +
                                        "-" + std::to_string(serial.fetch_add(1)),
                                    "--collect", "--quiet", "--service-type=exec"};
  for (const char* name : kKeptEnvironment) {
    if (const char* v = std::getenv(name))
      owned.push_back("--setenv=" + std::string(name) + "=" + v);
  }
  for (const auto& e : env) owned.push_back("--setenv=" + e);
  owned.emplace_back("--");
  owned.push_back(*file);
  owned.insert(owned.end(), args.begin(), args.end());
  return RunToEnd(*runner, Argv(std::move(owned)), kManagerStartLimit);
}

// The processes of this machine. Programs started get `env` ("NAME=value" each) on top of the
// caller's environment.
class PosixProcesses final : public Processes {
 public:
  explicit PosixProcesses(std::vector<std::string> env) : env_(std::move(env)) {}
  Status StartDetached(std::string_view program, std::span<const std::string> args) override {
    return StartDetachedImpl(program, args, env_);
  }
  Status StartOutsideService(std::string_view program, std::span<const std::string> args,
                             bool systemd) override {
    return StartOutsideServiceImpl(program, args, systemd, env_);
  }
  Status ProtectProcess() override {
    const struct rlimit none { 0, 0 };
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return LastSystemError("set core size limit");
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return LastSystemError("set not dumpable");
    ::umask(077);
    return {};
  }
  std::int64_t CurrentProcessId() override { return static_cast<std::int64_t>(::getpid()); }

 private:
  const std::vector<std::string> env_;
};

}  // namespace

namespace posix {

std::unique_ptr<Processes> NewProcesses(std::vector<std::string> env) {
  return std::make_unique<PosixProcesses>(std::move(env));
}

}  // namespace posix

Status StartDetached(std::string_view program, std::span<const std::string> args) {
  return Host::Default().processes().StartDetached(program, args);
}

Status StartOutsideService(std::string_view program, std::span<const std::string> args) {
  // The check systemd itself documents for "booted with systemd".
  struct stat st {};
  const bool systemd = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  return StartOutsideService(program, args, systemd);
}

Status StartOutsideService(std::string_view program, std::span<const std::string> args,
                           bool systemd) {
  return Host::Default().processes().StartOutsideService(program, args, systemd);
}

Status ProtectProcess() { return Host::Default().processes().ProtectProcess(); }

std::int64_t CurrentProcessId() { return Host::Default().processes().CurrentProcessId(); }

}  // namespace q7::platform
