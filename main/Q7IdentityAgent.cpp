// The agent process: builds the service from its fixed identity and runs it until it is
// stopped. In this build the process runs in the foreground; SIGINT and SIGTERM stop it.
#include <cstdio>
#include <cstdlib>

#include "lib/logger/logger.h"
#include "lib/service/service.h"

namespace {
q7::logger::Logger& Log() { return q7::logger::Component<"">(); }
}  // namespace

int main() {
  const auto config = q7::service::LoadServiceConfig();
  auto handle = q7::service::New(config.Name, config.DisplayName, config.Description);
  if (!handle) {
    Q7_LOG(Log(), q7::logger::Level::kFatal, "{}", handle.error());
    return 1;
  }
  if (auto st = (*handle)->Run(); !st) {
    LOG_ERROR(Log(), "{}", st.error());
  }
  // Stop has waited its grace period for the threads; anything still running (a dial that
  // has not timed out yet) must not hold the process, so static destructors are skipped.
  std::fflush(nullptr);
  std::quick_exit(0);
}
