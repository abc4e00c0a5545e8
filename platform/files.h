// The files area of a host: opening files, atomic replacement, the shared files that several
// processes read and change under a lock (platform/shared_file.h says what each promises), and
// where the machine-wide application-data folder is. Safe from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "platform/file.h"
#include "platform/shared_file.h"

namespace q7::platform {

class Files {
 public:
  virtual ~Files() = default;

  // Opens `path` with the OpenFlag bits in `flags`; `perm` applies when the file is created.
  virtual Result<std::unique_ptr<OpenFile>> Open(const std::filesystem::path& path, unsigned flags,
                                                 unsigned perm) = 0;
  virtual Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                                 unsigned mode) = 0;
  virtual Result<std::optional<std::string>> ReadSharedFile(const std::filesystem::path& file) = 0;
  virtual Status UpdateSharedFile(const std::filesystem::path& file,
                                  const SharedFileChange& change) = 0;
  // The machine-wide application-data folder (what Windows calls the common application data
  // folder).
  virtual Result<std::filesystem::path> CommonAppDataFolder() = 0;
};

// Forwards every call; a wrapper derives from it and overrides only what it changes.
class ForwardingFiles : public Files {
 public:
  explicit ForwardingFiles(Files& target) : t_(target) {}
  Result<std::unique_ptr<OpenFile>> Open(const std::filesystem::path& p, unsigned f,
                                         unsigned perm) override {
    return t_.Open(p, f, perm);
  }
  Status WriteFileAtomic(const std::filesystem::path& f, std::string_view d, unsigned m) override {
    return t_.WriteFileAtomic(f, d, m);
  }
  Result<std::optional<std::string>> ReadSharedFile(const std::filesystem::path& f) override {
    return t_.ReadSharedFile(f);
  }
  Status UpdateSharedFile(const std::filesystem::path& f, const SharedFileChange& c) override {
    return t_.UpdateSharedFile(f, c);
  }
  Result<std::filesystem::path> CommonAppDataFolder() override { return t_.CommonAppDataFolder(); }

 private:
  Files& t_;
};

// The default host's application-data folder.
Result<std::filesystem::path> CommonAppDataFolder();

}  // namespace q7::platform
