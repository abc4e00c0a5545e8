#include "lib/utils/config.h"

#include <map>
#include <mutex>

#include "lib/base/bytes.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/utils_internal.h"
#include "platform/shared_file.h"

namespace q7::utils {
namespace {

// The settings cache. One mutex serialises every read and write, file access included.
struct ConfigManager {
  std::mutex m;
  std::map<std::string, std::string, std::less<>> configs;  // guarded by m; never dropped
};

ConfigManager& Configs() {
  static auto* c = new ConfigManager;
  return *c;
}

// A decimal integer: optional sign and digits, nothing else.

}  // namespace

namespace internal {

Status ReplaceFile(const std::filesystem::path& path, std::string_view data, unsigned perm) {
  if (Status st = platform::WriteFileAtomic(path, data, perm); !st) {
    return Wrapf(st.error(), "Failed to write file '{}' ({})", path.string(), st.error());
  }
  return {};
}

}  // namespace internal

Result<std::string> GetConfig(std::string_view key) {
  ConfigManager& c = Configs();
  std::lock_guard lock(c.m);
  if (auto it = c.configs.find(key); it != c.configs.end()) return it->second;
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  auto value = ReadFileToBytes(*path);
  if (!value) return value.error();  // not cached: the next call reads the file again
  c.configs.emplace(std::string(key), *value);
  return value;
}

long long GetIntConfig(std::string_view key, long long def) {
  auto value = GetConfig(key);
  if (!value) return def;
  return ParseDecimal(*value).value_or(def);
}

Status SetConfig(std::string_view key, std::string_view value) {
  ConfigManager& c = Configs();
  std::lock_guard lock(c.m);
  auto path = GetDataFolder(key);
  if (!path) return path.error();
  if (Status st = internal::ReplaceFile(*path, value, 0600); !st) return st;
  c.configs.insert_or_assign(std::string(key), std::string(value));
  return {};
}

void ResetConfigCacheForTest() {
  ConfigManager& c = Configs();
  std::lock_guard lock(c.m);
  c.configs.clear();
}

}  // namespace q7::utils
