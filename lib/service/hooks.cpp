#include "lib/service/hooks.h"
#include "lib/service/ipc.h"

#include <type_traits>

#include "lib/activity/activity.h"
#include "lib/base/mutex.h"
#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/handler.h"
#include "lib/handler/user.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/timings.h"

namespace q7::service {
namespace {

Mutex g_timingsMu;
Timings g_timings Q7_GUARDED_BY(g_timingsMu);

}  // namespace

Timings GetTimings() {
  MutexLock lk(g_timingsMu);
  return g_timings;
}

void SetTimingsForTest(const Timings& t) {
  MutexLock lk(g_timingsMu);
  g_timings = t;
}

Hooks Hooks::Defaults() {
  Hooks h;
  h.ipcThread = [](const Context& service) { startIpcThread(service); };
  h.updateIfAgentUpgraded = [] { activity::UpdateIfAgentUpgraded(); };
  h.runUploader = [](WaitGroup& wg, const Context& conn) { activity::RunUploader(wg, conn); };
  auto sync = std::make_shared<handler::AgentSyncService>();
  h.syncUser = [sync](bool localOnly) { (void)sync->SyncUser(localOnly); };
  h.doQuit = [] { quit_manager::DoQuit(); };

  auto& r = h.handlers;
  auto make = []<class T>(std::type_identity<T>) -> HandlerFactory {
    return [] { return std::make_shared<T>(); };
  };
  r.Dummy = make(std::type_identity<handler::Dummy>{});
  r.NotifyDevice = [sync](bool withSync) -> HandlerPtr {
    return std::make_shared<handler::NotifyDevice>(withSync ? sync : nullptr);
  };
  r.DeviceStatus = make(std::type_identity<handler::DeviceStatus>{});
  r.DeviceMetaKey = make(std::type_identity<handler::DeviceMetaKey>{});
  r.Error = make(std::type_identity<handler::Error>{});
  // One upgrade worker for the service's life, whichever route table is in force.
  auto upgrades = std::make_shared<handler::UpgradeQueue>();
  r.DeviceUpgrade = [upgrades]() -> HandlerPtr { return std::make_shared<handler::DeviceUpgrade>(upgrades); };
  r.User = make(std::type_identity<handler::User>{});
  r.UserChange = make(std::type_identity<handler::UserChange>{});
  r.GroupChange = [sync]() -> HandlerPtr { return std::make_shared<handler::GroupChange>(sync); };
  r.Command = make(std::type_identity<handler::Command>{});
  r.TenantPublicKey = make(std::type_identity<handler::TenantPublicKey>{});
  r.TenantPasswordPolicy = make(std::type_identity<handler::TenantPasswordPolicy>{});
  r.UserResetPassword = make(std::type_identity<handler::UserResetPassword>{});
  r.UserRegenOTP = make(std::type_identity<handler::UserRegenOTP>{});
  r.UserVerifyOTP = make(std::type_identity<handler::UserVerifyOTP>{});
  return h;
}

}  // namespace q7::service
