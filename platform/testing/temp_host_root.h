// For tests only: a throw-away simulated host. Owns a fresh folder under the temporary
// directory and a SimulatedHost on it, which is the process's default host for the lifetime of
// this object (see default_host.h); on destruction the previous default comes back and the
// folder is deleted. A program the test starts chooses its host from its own environment: give
// it Q7_HOST_ROOT=Path().
#pragma once

#include <stdlib.h>  // mkdtemp

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"

namespace q7::platform::testing {

class TempHostRoot {
 public:
  explicit TempHostRoot(std::string_view tag = "host")
      : path_(MakeFolder(tag)), host_(path_), scope_(host_) {}
  ~TempHostRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  SimulatedHost& Host() { return host_; }

 private:
  static std::filesystem::path MakeFolder(std::string_view tag) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("q7_" + std::string(tag) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    return tmpl;
  }

  std::filesystem::path path_;
  SimulatedHost host_;
  ScopedDefaultHost scope_;
};

}  // namespace q7::platform::testing
