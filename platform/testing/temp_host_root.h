// For tests only: a throw-away host root. Owns a fresh folder under the temporary directory and
// points Q7_HOST_ROOT at it for its lifetime; on destruction unsets the variable and deletes the folder.
#pragma once

#include <stdlib.h>  // mkdtemp, setenv, unsetenv

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace q7::platform::testing {

class TempHostRoot {
 public:
  explicit TempHostRoot(std::string_view tag = "host") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("q7_" + std::string(tag) + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
    ::setenv("Q7_HOST_ROOT", path_.c_str(), 1);
  }
  ~TempHostRoot() {
    ::unsetenv("Q7_HOST_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace q7::platform::testing
