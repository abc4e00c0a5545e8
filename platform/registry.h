// The registry: keys named by their full path ("HKLM\\SOFTWARE\\Microsoft\\Cryptography")
// holding named string and expandable-string values. Key paths and value names compare
// without regard to letter case. Reads and writes go through one shared file of the host
// root, so the agent and the tools see each other's changes at once. Safe from any thread. The
// Registry area of a host holds the operations; the free functions below forward to the
// default host's.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

enum class RegType { kString, kExpandString };

struct RegValue {
  RegType type = RegType::kString;
  std::string data;
};

// One key as read when it was opened.
class RegistryKey {
 public:
  RegistryKey() = default;
  // `values` by lower-cased name.
  RegistryKey(std::string path, std::map<std::string, RegValue> values)
      : path_(std::move(path)), values_(std::move(values)) {}
  // Opens `path` for reading its values. An absent key fails with code kErrorFileNotFound.
  static Result<RegistryKey> Open(std::string_view path);
  // A string or expandable-string value, unexpanded. An absent value fails with code
  // kErrorFileNotFound.
  Result<RegValue> Get(std::string_view name) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::map<std::string, RegValue> values_;  // by lower-cased name
};

class Registry {
 public:
  virtual ~Registry() = default;
  // RegistryKey::Open, SetRegistryValue and CreateRegistryKey below.
  virtual Result<RegistryKey> OpenKey(std::string_view path) = 0;
  virtual Status SetValue(std::string_view path, std::string_view name, const RegValue& value) = 0;
  virtual Status CreateKey(std::string_view path) = 0;
};

// Creates the key when needed and sets the value.
Status SetRegistryValue(std::string_view path, std::string_view name, const RegValue& value);
// Creates the key (empty) when it does not exist.
Status CreateRegistryKey(std::string_view path);

// The machine's identity key and value. When the registry has no "MachineGuid" the value is
// the content of /etc/machine-id, so every host root of a machine shares the real identity
// until a test or a fleet simulation sets its own.
inline constexpr std::string_view kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kMachineGuidValue = "MachineGuid";

// Expands %NAME% references from the environment as the system expands an expandable
// string; a reference to an undefined variable stays as written.
Result<std::string> ExpandEnvironmentStrings(std::string_view text);

}  // namespace q7::platform
