// Detached programs: real processes started through PATH.
#include "platform/process.h"
#include "platform/testing/temp_host_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace q7::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("q7_process_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    if (const char* p = std::getenv("PATH")) old_path_ = p;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  testing::TempHostRoot host_{"process"};
  void Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  // The whole file once it exists and ends with a line end (the program is finished writing).
  std::string WaitFor(const fs::path& p) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!ss.str().empty() && ss.str().back() == '\n') return ss.str();
      std::this_thread::sleep_for(10ms);
    }
    return "<not written>";
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ProcessTest, StartsFromPathInItsOwnGroupWithNothingInheritedAndLeavesNoZombie) {
  const fs::path out = dir_ / "out";
  Script("recorder",
         "#!/bin/sh\n"
         "read -r pid comm state ppid pgrp rest < /proc/$$/stat\n"
         "echo \"args=$* self=$$ pgrp=$pgrp stdin=$(readlink /proc/$$/fd/0) fd9=$(test -e "
         "/proc/$$/fd/9 && echo open || echo closed)\" > " +
             out.string() +
             ".tmp\n"
             "mv " +
             out.string() + ".tmp " + out.string() + "\n");
  ::setenv("PATH", ("/nowhere:" + (dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  // A handle the agent holds without close-on-exec must not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 9), 0);

  const std::string args[] = {"/i", "/tmp/with space.msi", "/qn"};
  ASSERT_TRUE(StartDetached("recorder", args));
  const std::string line = WaitFor(out);
  ::close(9);
  ::close(leaked);

  EXPECT_NE(line.find("args=/i /tmp/with space.msi /qn "), std::string::npos) << line;
  std::string self = line.substr(line.find("self=") + 5);
  self = self.substr(0, self.find(' '));
  EXPECT_NE(line.find("pgrp=" + self + " "), std::string::npos)
      << "not a group of its own: " << line;
  EXPECT_NE(line.find("stdin=/dev/null"), std::string::npos) << line;
  EXPECT_NE(line.find("fd9=closed"), std::string::npos) << line;
  // Neither the program nor the intermediate process is left for this process to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreErrors) {
  Script("bad-interpreter", "#!/nonexistent/interpreter\n");
  fs::create_directories(dir_ / "rel");
  Script("only-relative", "#!/bin/sh\nexit 0\n");
  fs::rename(dir_ / "bin" / "only-relative", dir_ / "rel" / "only-relative");
  const struct {
    const char* program;
    std::string path;
    const char* message;
  } cases[] = {
      {"missing", (dir_ / "bin").string(), "exec: \"missing\": executable file not found in PATH"},
      // A relative folder of PATH is never searched, so the current folder cannot supply it.
      {"only-relative", "rel", "exec: \"only-relative\": executable file not found in PATH"},
      // Found, but exec fails: the failure comes back from the child.
      {"bad-interpreter", (dir_ / "bin").string(), "No such file or directory"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    const std::string args[] = {"/i"};
    auto st = StartDetached(c.program, args);
    ASSERT_FALSE(st) << c.program;
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
  }
  fs::current_path(cwd);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

// What an installer started by the agent records about itself: its arguments, its process and
// session, written once it has slept past the moment the test kills the agent.
std::string SurvivorScript(const fs::path& out, const char* delay) {
  return std::string("#!/bin/sh\n") + "sleep " + delay + "\n" +
         "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
         "echo \"args=$* self=$$ umask=$(umask) sid=$sid\" > " +
         out.string() +
         ".tmp\n"
         "mv " +
         out.string() + ".tmp " + out.string() + "\n";
}

// The installer replaces the agent and stops its service on the way, which ends the agent's
// whole process group (and under a service manager its control group): the installer must be
// in a session of its own and live on. Here a child process plays the agent: it starts the
// installer and is then ended, with its group, the hard and the soft way.
TEST_F(ProcessTest, AnInstallerOutlivesTheEndOfTheAgentsProcessGroup) {
  Script("survivor", SurvivorScript(dir_ / "out", "0.5"));
  ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  for (int sig : {SIGKILL, SIGTERM}) {
    fs::remove(dir_ / "out");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      ::setpgid(0, 0);
      ::umask(077);  // as the agent runs
      const std::string args[] = {"/i", "package.msi", "/qn"};
      const char ok = StartOutsideService("survivor", args, /*systemd=*/false) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    ASSERT_EQ(::kill(-agent, sig), 0);  // the agent's whole process group
    int status = 0;
    ASSERT_EQ(::waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);

    const std::string line = WaitFor(dir_ / "out");
    ASSERT_NE(line.find("args=/i package.msi /qn "), std::string::npos)
        << "signal " << sig << ": " << line;
    std::string self = line.substr(line.find("self=") + 5);
    self = self.substr(0, self.find(' '));
    EXPECT_NE(line.find("sid=" + self + "\n"), std::string::npos)
        << "not a session of its own: " << line;
    EXPECT_NE(line.find("umask=0022 "), std::string::npos) << "the agent's own file mask: " << line;
  }
}

// Under systemd the installer is handed to the service manager as a transient unit of its own,
// through "systemd-run" from PATH; a stand-in records how it was asked and starts the program.
TEST_F(ProcessTest, UnderSystemdTheInstallerBecomesAUnitOfItsOwn) {
  const fs::path asked = dir_ / "asked";
  Script("systemd-run",
         "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > " +
             asked.string() +
             "\n"
             "while [ \"$1\" != -- ]; do shift; done; shift\n"
             "\"$@\" &\n");
  Script("survivor", SurvivorScript(dir_ / "out", "0"));
  ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const std::string args[] = {"/i", "package.msi", "/qn"};

  // Without systemd as the service manager the stand-in is not asked.
  ASSERT_TRUE(StartOutsideService("survivor", args, /*systemd=*/false));
  EXPECT_NE(WaitFor(dir_ / "out").find("args=/i package.msi /qn"), std::string::npos);
  EXPECT_FALSE(fs::exists(asked));

  fs::remove(dir_ / "out");
  ASSERT_TRUE(StartOutsideService("survivor", args, /*systemd=*/true));
  EXPECT_NE(WaitFor(dir_ / "out").find("args=/i package.msi /qn"), std::string::npos);
  std::vector<std::string> words;
  {
    std::ifstream in(asked);
    for (std::string w; std::getline(in, w);) words.push_back(w);
  }
  ASSERT_GE(words.size(), 5u);
  EXPECT_TRUE(words[0].starts_with("--unit=velmq7ia-installer-")) << words[0];
  const auto has = [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  EXPECT_TRUE(has("--collect"));
  EXPECT_TRUE(has("--service-type=exec"));  // the manager answers once the program really runs
  EXPECT_TRUE(has("--setenv=PATH=" + std::string(std::getenv("PATH"))));
  const auto sep = std::find(words.begin(), words.end(), "--");
  ASSERT_NE(sep, words.end());
  EXPECT_EQ(
      std::vector<std::string>(sep + 1, words.end()),
      (std::vector<std::string>{(dir_ / "bin" / "survivor").string(), "/i", "package.msi", "/qn"}));

  // A manager that refuses the unit is a failure to start.
  Script("systemd-run", "#!/bin/sh\nexit 1\n");
  auto st = StartOutsideService("survivor", args, /*systemd=*/true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("failed (status 1)"), std::string::npos)
      << st.error().Message();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

// The agent's own process: no core file, memory closed to other processes of the same user, and
// files it creates owner-only. Checked in a child, since the settings are process-wide.
TEST(ProtectProcessTest, NoCoreNotDumpableAndOwnerOnlyFiles) {
  testing::TempHostRoot host("protect");
  const fs::path file = fs::temp_directory_path() / ("q7_protect_" + std::to_string(::getpid()));
  fs::remove(file);
  ::umask(022);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (!ProtectProcess()) failures |= 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failures |= 2;
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
      failures |= 4;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 0777) != 0600) failures |= 8;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove(file);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: failed, 2: dumpable, 4: core limit, 8: file mode";
}

}  // namespace
}  // namespace q7::platform
