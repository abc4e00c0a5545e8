/*
 * Puts the process-wide utils states back to their start values, taking the state's mutex for the
 * status and the cache.
 */
#include "lib/utils/testing/reset.h"

#include "lib/utils/utils_internal.h"

namespace q7::utils::testing {

void ResetServiceContext() { internal::Service() = Context(); }

void ResetDeviceStatus() {
  auto& s = internal::DeviceStatusState();
  MutexLock lock(s.m);
  s.value = std::string(kStatusInit);
}

void ResetConfigCache() {
  auto& c = internal::Configs();
  MutexLock lock(c.m);
  c.configs.clear();
}

}  // namespace q7::utils::testing
