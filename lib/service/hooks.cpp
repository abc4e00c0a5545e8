#include "lib/service/hooks.h"
#include "lib/service/ipc.h"

#include <type_traits>

#include "lib/activity/activity.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/handler.h"
#include "lib/handler/user.h"
#include "lib/login_manager/login_manager.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/user/user.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"

namespace q7::service {
namespace {

// The user synchronisation on the process-wide stores, accounts, locks and signals.
handler::SyncEnv ProcessSyncEnv() {
  return {.random = db::RandomDb(),
          .verifier = [] { return db::VerifierDb(); },
          .users = user::Instance(),
          .sync_lock = user::SyncCritical(),
          .db_lock = db::DBCritical(),
          .logins = login_manager::LoginManager(),
          .conversation = websocket::Conversation(),
          .flags = utils::Flags(),
          .stopping = [] { return utils::IsServiceAborted(); }};
}

}  // namespace

Hooks Hooks::Defaults() {
  Hooks h;
  const handler::SyncEnv env = ProcessSyncEnv();
  h.ipcThread = [](const Context& service) { startIpcThread(service); };
  h.updateIfAgentUpgraded = [] { activity::UpdateIfAgentUpgraded(); };
  h.runUploader = [](WaitGroup& wg, const Context& conn) {
    activity::RunUploader(wg, conn, activity::kUploadPeriod, websocket::Conversation());
  };
  auto sync = std::make_shared<handler::AgentSyncService>(env);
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
  r.User = [env]() -> HandlerPtr { return std::make_shared<handler::User>(env); };
  r.UserChange = [env]() -> HandlerPtr { return std::make_shared<handler::UserChange>(env); };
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
