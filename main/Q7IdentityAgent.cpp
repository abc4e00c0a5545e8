// The agent process: builds the service from its fixed identity and runs it until it is
// stopped. In this build the process runs in the foreground; SIGINT and SIGTERM stop it.
#include <malloc.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "platform/process.h"

namespace {
q7::logger::Logger& Log() { return q7::logger::Component<"">(); }

// Process-wide memory settings, made before any thread or database exists. The agent idles
// for days with a handful of threads that allocate little, so it does not need what a busy
// server wants:
// - two malloc arenas instead of up to eight per core (each arena keeps its own free memory
//   resident);
// - no up-front page cache block per SQLite connection (about 80 KiB each, filled at open);
//   the stores hold a few pages, which are then allocated as they are read.
void TuneMemory() {
  (void)mallopt(M_ARENA_MAX, 2);
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

}  // namespace

int main() {
  // Before anything else exists: the process holds secrets, so it never leaves a core file, no
  // process of the same user may read its memory, and what it creates is its owner's only.
  if (auto st = q7::platform::ProtectProcess(); !st) {
    Q7_LOG(Log(), q7::logger::Level::kFatal, "{}", st.error());
    return 1;
  }
  TuneMemory();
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
