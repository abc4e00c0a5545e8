// The settings store: one raw-text file per key in the data folder, cached after the first
// read for the rest of the process, a missing file as well as a value (a change made by
// another program is seen only after a restart; SetConfig replaces either). A read that fails
// otherwise (no data folder, no access) is not cached. One process-wide store; one mutex
// serialises reads and writes.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::utils {

Result<std::string> GetConfig(std::string_view key);
// The value as a decimal integer; a failed read or a non-integer gives `def`.
long long GetIntConfig(std::string_view key, long long def);
// Writes the file (0600) and caches the value only if the write succeeded.
Status SetConfig(std::string_view key, std::string_view value);

// A settings store as a component is given it: the process-wide one above in the agent, one
// of a test's own elsewhere. Safe to use from any thread.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Status Set(std::string_view key, std::string_view value) = 0;
  // The value as a decimal integer; a failed read or a non-integer gives `def`.
  long long GetInt(std::string_view key, long long def);
};

// The process-wide store above as a Settings.
Settings& ProcessSettings();

}  // namespace q7::utils
