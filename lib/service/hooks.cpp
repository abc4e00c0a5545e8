#include "lib/service/hooks.h"

#include <mutex>

#include "lib/handler/device_upgrade.h"
#include "lib/logger/logger.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/timings.h"

namespace q7::service {
namespace {

logger::Logger& Log() {
  static logger::Logger& lg = logger::New("lib_service");
  return lg;
}

std::mutex g_timingsMu;
Timings g_timings;  // guarded by g_timingsMu

}  // namespace

Timings GetTimings() {
  std::lock_guard lk(g_timingsMu);
  return g_timings;
}

void SetTimingsForTest(const Timings& t) {
  std::lock_guard lk(g_timingsMu);
  g_timings = t;
}

Hooks Hooks::Defaults() {
  Hooks h;
  // Until the pipe server is part of this build the IPC thread only waits for the stop.
  h.ipcThread = [](const Context& service) {
    LOG_WARN(Log(), "pipe server not available in this build");
    (void)SleepFor(service.Token(), std::chrono::hours(24 * 365 * 100));
  };
  h.updateIfAgentUpgraded = [] {};
  h.runUploader = [](WaitGroup& wg, const Context&) { wg.Done(); };
  h.syncUser = [](bool) {};
  h.doQuit = [] { quit_manager::DoQuit(); };
  h.handlers.DeviceUpgrade = [] { return std::make_shared<handler::DeviceUpgrade>(); };
  return h;
}

}  // namespace q7::service
