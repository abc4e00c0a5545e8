// For tests only: a throw-away Linux host on a scratch tree. Owns a fresh folder under the
// temporary directory laid out as a small machine (etc/passwd, shadow, group and gshadow with
// root, one system account, the "sudo" and "users" groups; login.defs with the uid range
// 1000-60000; useradd's defaults and an empty skeleton; home/) and a LinuxHost on it, which is
// the process's default host for the lifetime of this object; on destruction the previous
// default comes back and the folder is deleted. The shadow tools run for real with the folder
// as their root, which needs root privileges: check Usable() first and skip when it is false.
// The machine's own account files are never touched.
#pragma once

#include <stdlib.h>  // mkdtemp
#include <unistd.h>  // geteuid

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/linux_host.h"
#include "platform/testing/default_host.h"

namespace q7::platform::testing {

class ScratchLinuxRoot {
 public:
  // True when the shadow tools can work on a scratch tree here: running as root, tools
  // installed.
  static bool Usable() {
    if (::geteuid() != 0) return false;
    for (const char* tool :
         {"/usr/sbin/useradd", "/usr/sbin/usermod", "/usr/sbin/userdel", "/usr/sbin/chpasswd"}) {
      if (!std::filesystem::exists(tool)) return false;
    }
    return true;
  }

  explicit ScratchLinuxRoot(std::string_view tag = "linux_root")
      : path_(MakeTree(tag)), host_(MakeHost(path_)), scope_(*host_) {}
  ~ScratchLinuxRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchLinuxRoot(const ScratchLinuxRoot&) = delete;
  ScratchLinuxRoot& operator=(const ScratchLinuxRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  linux_host::LinuxHost& Host() { return *host_; }

 private:
  static void Write(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::system_error(errno, std::generic_category(), "write " + file.string());
  }

  static std::filesystem::path MakeTree(std::string_view tag) {
    namespace fs = std::filesystem;
    std::string tmpl =
        (fs::temp_directory_path() / ("q7_" + std::string(tag) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    const fs::path root = tmpl;
    fs::permissions(root, static_cast<fs::perms>(0755));
    Write(root / "etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    Write(root / "etc/shadow",
          "root:*:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n");
    Write(root / "etc/group",
          "root:x:0:\ndaemon:x:1:\nshadow:x:42:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\n");
    Write(root / "etc/gshadow",
          "root:*::\ndaemon:*::\nshadow:*::\nsudo:*::\nusers:*::\nnogroup:*::\n");
    Write(root / "etc/login.defs",
          "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nENCRYPT_METHOD YESCRYPT\n");
    Write(root / "etc/default/useradd", "SHELL=/bin/sh\n");
    fs::create_directories(root / "etc/skel");
    fs::create_directories(root / "home");
    fs::permissions(root / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);
    return root;
  }

  static std::unique_ptr<linux_host::LinuxHost> MakeHost(const std::filesystem::path& root) {
    auto config = linux_host::LoadLinuxHostConfig(root);
    if (!config) throw std::runtime_error(config.error().Message());
    return std::make_unique<linux_host::LinuxHost>(std::move(*config));
  }

  std::filesystem::path path_;
  std::unique_ptr<linux_host::LinuxHost> host_;
  ScopedDefaultHost scope_;
};

}  // namespace q7::platform::testing
