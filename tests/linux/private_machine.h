// For tests only: this process's own view of the machine, in which programs that change the
// machine's accounts, runtime folder and data folder run unchanged on their real paths without
// touching the machine itself. MakePrivate() moves the process into a mount namespace of its own
// (private, so nothing propagates back) and mounts over the real paths:
//   /etc       a bind mount of a scratch copy of the whole folder (the shadow tools replace
//              /etc/passwd by rename, so the folder is the mount, not single files)
//   /home, /run, /var/lib   empty tmpfs mounts
// Every process started afterwards inherits that view; the mounts vanish with the namespace
// when the last of them ends. Before mounting, it keeps the machine's own account files and a
// handle on each real folder it covers, so ChangedRealAccountFiles() can compare those files
// byte for byte at the end and OnRealMachine() can look underneath the mounts for anything a
// test must not have left on the machine. Needs root (CAP_SYS_ADMIN) and must be called while
// the process has one thread: the namespace is the calling thread's. Owns the scratch folder,
// removed on destruction.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace q7::linux_e2e {

namespace fs = std::filesystem;

class PrivateMachine {
 public:
  static constexpr std::array<const char*, 4> kAccountFiles = {"passwd", "shadow", "group",
                                                               "gshadow"};
  // The folders mounted over; /etc first.
  static constexpr std::array<const char*, 4> kCovered = {"/etc", "/home", "/run", "/var/lib"};

  PrivateMachine() = default;
  ~PrivateMachine() {
    for (const int fd : real_dirs_) ::close(fd);
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

  // Empty on success, else what could not be done and why.
  std::string MakePrivate() {
    std::string tmpl = (fs::temp_directory_path() / "q7_linux_story_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Failed("mkdtemp " + tmpl);
    scratch_ = tmpl;
    for (const char* dir : kCovered) {
      const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Failed(std::string("open ") + dir);
      real_dirs_.push_back(fd);
    }
    for (const char* f : kAccountFiles) {
      if (!ReadReal(f, real_files_.emplace_back())) return Failed(std::string("read /etc/") + f);
    }
    if (auto copied = CopyEtc(); !copied.empty()) return copied;
    if (::unshare(CLONE_NEWNS) != 0)
      return Failed("unshare(CLONE_NEWNS) (needs root, with CAP_SYS_ADMIN)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Failed("make / private in the new mount namespace");
    }
    if (::mount(Etc().c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
      return Failed("bind the scratch /etc");
    for (const char* path : {"/home", "/run", "/var/lib"}) {
      if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return Failed(std::string("mount tmpfs on ") + path);
      }
    }
    return {};
  }

  // The folder for the test's own files (buses, the directory's state, PAM services); outside
  // every mount above.
  const fs::path& Scratch() const { return scratch_; }

  // Names of the machine's account files whose content differs from what it was before
  // MakePrivate(), read through the real /etc underneath the mount. The content is compared,
  // never shown: shadow files hold password hashes.
  std::vector<std::string> ChangedRealAccountFiles() const {
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < kAccountFiles.size(); ++i) {
      std::string now;
      if (!ReadReal(kAccountFiles[i], now) || now != real_files_[i])
        changed.emplace_back(kAccountFiles[i]);
    }
    return changed;
  }

  // Which of `paths` (absolute, under the folders mounted over) exist on the machine itself,
  // looked up underneath the mounts.
  std::vector<std::string> OnRealMachine(const std::vector<std::string>& paths) const {
    std::vector<std::string> found;
    for (const auto& p : paths) {
      for (std::size_t i = 0; i < kCovered.size(); ++i) {
        const std::string dir = std::string(kCovered[i]) + "/";
        struct stat st {};
        if (p.starts_with(dir) &&
            ::fstatat(real_dirs_[i], p.c_str() + dir.size(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          found.push_back(p);
        }
      }
    }
    return found;
  }

 private:
  fs::path Etc() const { return scratch_ / "etc"; }

  static std::string Failed(const std::string& what) {
    return "cannot make the private machine: " + what + ": " + std::strerror(errno);
  }

  bool ReadReal(const char* name, std::string& out) const {
    const int fd = ::openat(real_dirs_.front(), name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
  }

  // cp -a keeps owners, modes and links, as the shadow tools expect of their files.
  std::string CopyEtc() const {
    const pid_t pid = ::fork();
    if (pid < 0) return Failed("fork");
    if (pid == 0) {
      ::execl("/bin/cp", "cp", "-a", "/etc", Etc().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "cannot make the private machine: copying /etc failed";
    }
    return {};
  }

  fs::path scratch_;
  std::vector<int> real_dirs_;  // kCovered as they are underneath the mounts
  std::vector<std::string> real_files_;
};

}  // namespace q7::linux_e2e
