#include "lib/service/hooks.h"
#include "lib/service/ipc.h"

#include <filesystem>
#include <type_traits>

#include "lib/activity/activity.h"
#include "lib/base/no_destructor.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/handler.h"
#include "lib/handler/user.h"
#include "lib/logger/report.h"
#include "lib/login_manager/login_manager.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/agent_state.h"
#include "lib/service/log.h"
#include "lib/system/system.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"

namespace q7::service {
namespace {

// The service's stop test: the process-wide service context cancelled.
bool ServiceStopping() { return utils::IsServiceAborted(); }

// The clean-up of the process-wide credential stores, under DBCritical.
db::StoreCleanUp& ProcessStoreCleanUp() {
  static NoDestructor<db::StoreCleanUp> stores(db::RandomDb(), db::DBCritical(), utils::Flags(),
                                               &ServiceStopping);
  return *stores;
}

// The sign-in questions about a user, on the process-wide conversation and flags.
login_manager::ILoginManager& ProcessLoginManager() {
  static NoDestructor<std::unique_ptr<login_manager::ILoginManager>> logins(
      login_manager::NewLoginManager(websocket::Conversation(), utils::Flags()));
  return **logins;
}

// The request correlation of the answer channels, on the process-wide conversation and flags.
channel_manager::Channels& ProcessChannels() {
  static NoDestructor<channel_manager::Channels> channels(websocket::Conversation(),
                                                          utils::Flags());
  return *channels;
}

// The tenant public key, written by its message handler and read by the pipe.
handler::TenantKey& ProcessTenantKey() {
  static NoDestructor<handler::TenantKey> key;
  return *key;
}

// The machine's host name, read from the system information (empty when that failed).
std::string LocalHostName() {
  auto name = system::Manager().Hostname();
  if (!name) {
    LOG_ERROR(Log(), "get host name failed: {}", name.error());
    return {};
  }
  return *name;
}

// The activity log on the process-wide activity store and settings, with the host name read
// once.
activity::Recorder& ProcessActivity() {
  static NoDestructor<activity::Recorder> recorder(db::ActivityDb(), utils::ProcessSettings(),
                                                   LocalHostName());
  return *recorder;
}

// The user synchronisation on the process-wide stores, accounts, locks and signals.
handler::SyncEnv ProcessSyncEnv() {
  return {.random = db::RandomDb(),
          .verifier = [] { return db::VerifierDb(); },
          .users = user::Instance(),
          .sync_lock = user::SyncCritical(),
          .db_lock = db::DBCritical(),
          .logins = ProcessLoginManager(),
          .conversation = websocket::Conversation(),
          .flags = utils::Flags(),
          .activity = ProcessActivity(),
          .stopping = &ServiceStopping};
}

// The administrator recovery on the process-wide accounts and SyncCritical, with the data
// folder's "quit_manager" file (its path worked out on first use).
quit_manager::Manager& ProcessQuitManager() {
  static NoDestructor<quit_manager::Manager> manager(
      user::Instance(), user::SyncCritical(), &ServiceStopping, [] {
        auto file = utils::GetDataFolder("quit_manager");
        if (!file) LOG_ERROR(Log(), "quit_manager file: {}", file.error());
        return file ? *file : std::filesystem::path();
      }());
  return *manager;
}

// The device handlers on the process-wide conversation, flags, activity log, keys, tenant key,
// administrator recovery and stores.
handler::DeviceEnv ProcessDeviceEnv() {
  return {.conversation = websocket::Conversation(),
          .flags = utils::Flags(),
          .activity = ProcessActivity(),
          .master_key = crypto::ProcessMasterKey(),
          .keys = crypto::DefaultKey2Manager(),
          .tenant_key = ProcessTenantKey(),
          .track_admins = [] { return ProcessQuitManager().Track(); },
          .do_quit = [] { ProcessQuitManager().DoQuit(); },
          .clean_up_stores = [] { return ProcessStoreCleanUp().CleanUpRDBAndVDB(); }};
}

// The status view's record of this process.
StateKeeper& AgentStateKeeper() {
  static NoDestructor<StateKeeper> keeper(
      utils::Flags(), crypto::ProcessMasterKey(), [] { return db::VerifierDb(); },
      db::DBCritical());
  return *keeper;
}

}  // namespace

ipc::PipeEnv ProcessPipeEnv() {
  return {.random = db::RandomDb(),
          .verifier = [] { return db::VerifierDb(); },
          .db_lock = db::DBCritical(),
          .users = user::Instance(),
          .logins = ProcessLoginManager(),
          .channels = ProcessChannels(),
          .conversation = websocket::Conversation(),
          .flags = utils::Flags(),
          .master_key = crypto::ProcessMasterKey(),
          .tenant_key = [] { return ProcessTenantKey().Get(); },
          .service = utils::ServiceContext(),
          .settings = utils::ProcessSettings(),
          .log_report = logger::ProcessLogReport(),
          .activity = ProcessActivity()};
}

CoreEnv ProcessCoreEnv() {
  return {.random = db::RandomDb(),
          .activity = db::ActivityDb(),
          .verifier = [] { return db::VerifierDb(); },
          .stores = ProcessStoreCleanUp(),
          .keys = crypto::DefaultKey2Manager(),
          .master_key = crypto::ProcessMasterKey(),
          .settings = utils::ProcessSettings(),
          .conversation = websocket::Conversation(),
          .channels = ProcessChannels(),
          .flags = utils::Flags(),
          .log_report = logger::ProcessLogReport(),
          .state = AgentStateKeeper(),
          .service = utils::ServiceContext()};
}

Hooks Hooks::Defaults() {
  Hooks h;
  const handler::SyncEnv env = ProcessSyncEnv();
  h.ipcThread = [pipe = ProcessPipeEnv()](const Context& service) {
    startIpcThread(service, pipe);
  };
  h.updateIfAgentUpgraded = [] { ProcessActivity().UpdateIfAgentUpgraded(); };
  h.runUploader = [](WaitGroup& wg, const Context& conn) {
    ProcessActivity().RunUploader(wg, conn, activity::kUploadPeriod, websocket::Conversation(),
                                  utils::Flags());
  };
  auto sync = std::make_shared<handler::AgentSyncService>(env);
  h.syncUser = [sync](bool localOnly) { (void)sync->SyncUser(localOnly); };
  h.doQuit = [] { ProcessQuitManager().DoQuit(); };

  auto& r = h.handlers;
  auto make = []<class T>(std::type_identity<T>) -> HandlerFactory {
    return [] { return std::make_shared<T>(); };
  };
  r.Dummy = make(std::type_identity<handler::Dummy>{});
  const handler::DeviceEnv device = ProcessDeviceEnv();
  auto withDevice = [device]<class T>(std::type_identity<T>) -> HandlerFactory {
    return [device] { return std::make_shared<T>(device); };
  };
  r.NotifyDevice = [device, sync](bool withSync) -> HandlerPtr {
    return std::make_shared<handler::NotifyDevice>(device, withSync ? sync : nullptr);
  };
  r.DeviceStatus = withDevice(std::type_identity<handler::DeviceStatus>{});
  r.DeviceMetaKey = withDevice(std::type_identity<handler::DeviceMetaKey>{});
  r.Error = withDevice(std::type_identity<handler::Error>{});
  // One upgrade worker for the service's life, whichever route table is in force.
  auto upgrades = std::make_shared<handler::UpgradeQueue>(utils::ServiceContext());
  r.DeviceUpgrade = [upgrades]() -> HandlerPtr {
    return std::make_shared<handler::DeviceUpgrade>(upgrades);
  };
  r.User = [env]() -> HandlerPtr { return std::make_shared<handler::User>(env); };
  r.UserChange = [env]() -> HandlerPtr { return std::make_shared<handler::UserChange>(env); };
  r.GroupChange = [sync]() -> HandlerPtr { return std::make_shared<handler::GroupChange>(sync); };
  r.Command = make(std::type_identity<handler::Command>{});
  r.TenantPublicKey = withDevice(std::type_identity<handler::TenantPublicKey>{});
  auto withChannels = []<class T>(std::type_identity<T>) -> HandlerFactory {
    return [] { return std::make_shared<T>(ProcessChannels()); };
  };
  r.TenantPasswordPolicy = withChannels(std::type_identity<handler::TenantPasswordPolicy>{});
  r.UserResetPassword = withChannels(std::type_identity<handler::UserResetPassword>{});
  r.UserRegenOTP = withChannels(std::type_identity<handler::UserRegenOTP>{});
  r.UserVerifyOTP = withChannels(std::type_identity<handler::UserVerifyOTP>{});
  return h;
}

}  // namespace q7::service
