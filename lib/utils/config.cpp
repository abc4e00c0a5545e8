#include "lib/utils/config.h"

#include <map>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/utils_internal.h"
#include "platform/shared_file.h"
#include "platform/sys_error.h"

namespace q7::utils {
namespace {

// A decimal integer: optional sign and digits, nothing else.

}  // namespace

namespace internal {

ConfigManager& Configs() {
  static auto* c = new ConfigManager;
  return *c;
}

Status ReplaceFile(const std::filesystem::path& path, std::string_view data, unsigned perm) {
  if (Status st = platform::WriteFileAtomic(path, data, perm); !st) {
    return Wrapf(st.error(), "Failed to write file '{}' ({})", path.string(), st.error());
  }
  return {};
}

}  // namespace internal

Result<std::string> GetConfig(std::string_view key) {
  internal::ConfigManager& c = internal::Configs();
  MutexLock lock(c.m);
  if (auto it = c.configs.find(key); it != c.configs.end()) return it->second;
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  auto value = ReadFileToBytes(*path);
  if (!value) {
    // Only a file missing from a data folder that is there is remembered; any other failure
    // (no data folder yet, no access) is read again by the next call.
    std::error_code ec;
    if (value.error().Code() == platform::kErrorFileNotFound &&
        std::filesystem::is_directory(path->parent_path(), ec)) {
      c.configs.emplace(std::string(key), value.error());
    }
    return value.error();
  }
  c.configs.emplace(std::string(key), *value);
  return value;
}

long long GetIntConfig(std::string_view key, long long def) {
  return ProcessSettings().GetInt(key, def);
}

long long Settings::GetInt(std::string_view key, long long def) {
  auto value = Get(key);
  if (!value) return def;
  return ParseDecimal(*value).value_or(def);
}

Status SetConfig(std::string_view key, std::string_view value) {
  internal::ConfigManager& c = internal::Configs();
  MutexLock lock(c.m);
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  if (Status st = internal::ReplaceFile(*path, value, 0600); !st) return st;
  c.configs.insert_or_assign(std::string(key), std::string(value));
  return {};
}

Settings& ProcessSettings() {
  class Process final : public Settings {
   public:
    Result<std::string> Get(std::string_view key) override { return GetConfig(key); }
    Status Set(std::string_view key, std::string_view value) override {
      return SetConfig(key, value);
    }
  };
  static NoDestructor<Process> settings;  // lives for the whole process
  return *settings;
}

}  // namespace q7::utils
