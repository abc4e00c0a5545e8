// Detached programs: real processes started through PATH.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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
         "echo \"args=$* self=$$ pgrp=$pgrp stdin=$(readlink /proc/$$/fd/0) fd9=$(test -e /proc/$$/fd/9 && echo open || echo closed)\" > " +
             out.string() + ".tmp\n"
         "mv " + out.string() + ".tmp " + out.string() + "\n");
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
  EXPECT_NE(line.find("pgrp=" + self + " "), std::string::npos) << "not a group of its own: " << line;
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

}  // namespace
}  // namespace q7::platform
