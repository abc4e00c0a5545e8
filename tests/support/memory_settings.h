// For tests: settings kept in memory, so a test gives a component settings of its own instead
// of the process-wide store. `refuse_writes` makes every Set fail, as a full or read-only disk
// would. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/utils/config.h"

namespace q7::utils::testing {

class MemorySettings final : public Settings {
 public:
  Result<std::string> Get(std::string_view key) override {
    MutexLock lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return Errorf("no setting \"{}\"", key);
    return it->second;
  }
  Status Set(std::string_view key, std::string_view value) override {
    if (refuse_writes) return Errorf("setting \"{}\" not written", key);
    MutexLock lock(mu_);
    values_.insert_or_assign(std::string(key), std::string(value));
    return {};
  }

  std::atomic<bool> refuse_writes{false};

 private:
  q7::Mutex mu_;
  std::map<std::string, std::string, std::less<>> values_ Q7_GUARDED_BY(mu_);
};

}  // namespace q7::utils::testing
