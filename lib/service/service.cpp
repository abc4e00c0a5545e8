#include "lib/service/service.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "lib/base/mutex.h"
#include "lib/crypto/key2.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/stderr_file.h"
#include "lib/service/agent_state.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/log.h"
#include "lib/service/reporter.h"
#include "lib/service/timings.h"
#include "lib/updater/updater.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"
#include "lib/utils/version.h"
#include "platform/linux/notify.h"
#include "platform/service_control.h"

namespace q7::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Mutex g_sigMu;
device_uuid::DeviceSignature g_signature Q7_GUARDED_BY(g_sigMu);

// The statuses whose removal steps wipe the credential stores.
bool WipesStores(std::string_view s) {
  return s == utils::kStatusRemoved || s == utils::kStatusDeviceUuidDuplicated ||
         s == utils::kStatusDeviceSignatureChanged;
}

bool EndsAgentWork(std::string_view s) {
  return s == utils::kStatusRemoved || s == utils::kStatusUninstalling ||
         s == utils::kStatusDeviceUuidDuplicated || s == utils::kStatusDeviceSignatureChanged;
}

}  // namespace

ServiceConfig LoadServiceConfig() {
  return {std::string(kServiceName), std::string(kServiceDisplayName),
          std::string(kServiceDisplayName)};
}

device_uuid::DeviceSignature CurrentDeviceSignature() {
  MutexLock lk(g_sigMu);
  return g_signature;
}

Result<bool> checkDeviceSignature() {
  auto path = utils::GetDataFolder("device_signature");
  if (!path) return std::unexpected(path.error());
  auto saved = device_uuid::LoadFromFile(*path);
  if (!saved) return std::unexpected(saved.error());
  auto collected = device_uuid::CollectDeviceSignature(saved->Version);
  {
    MutexLock lk(g_sigMu);
    g_signature = collected.signature;
  }
  if (!collected.status) return std::unexpected(collected.status.error());
  const bool changed = device_uuid::CompareSignature(*saved, collected.signature);
  if (auto st = device_uuid::SaveToFile(*path, collected.signature); !st) {
    return std::unexpected(st.error());
  }
  return changed;
}

program::program(Hooks hooks, Timings timings, CoreEnv env)
    : hooks_(std::move(hooks)), timings_(timings), env_(std::move(env)) {}

program::~program() {
  if (runner_.joinable()) runner_.join();
  std::vector<std::jthread> threads;
  {
    MutexLock lk(threadsMu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

Status program::Start() {
  runner_ = std::jthread([this] {
    run();
    runFinished_.store(true);
  });
  return {};
}

void program::startThread(std::function<void()> body) {
  MutexLock lk(threadsMu_);
  threads_.emplace_back(std::move(body));
}

void program::run() {
  // 1. data folder
  auto folder = utils::GetDataFolder();
  if (!folder) {
    LOG_ERROR(Log(), "GetDataFolder failed ({})", folder.error());
    return;
  }
  // The status view's record of this run; a return before the threads run means start-up
  // failed and the agent idles until stopped.
  env_.state.Begin(*folder / kStateFileName);
  bool started = false;
  struct OnReturn {
    const bool& started;
    StateKeeper& state;
    ~OnReturn() {
      if (!started) state.SetService(kServiceStartupFailed);
      // The agent stays up, idle, as a failed start-up leaves it: the service manager is told
      // it started, so it neither times the start out nor restarts it.
      if (!started) platform::linux_host::NotifyReady();
    }
  } onReturn{started, env_.state};
  const fs::path logDir = *folder / "log";
  // 2. log folder usable by the logon component
  if (auto st = utils::SetFilePermForCredProvider(logDir, 0755); !st) {
    LOG_ERROR(Log(), "Failed to change log folder to proper permission: {}", st.error());
  }
  // 3. standard error into the log folder
  if (auto st = logger::InitStdErrFile(logDir / "stderr.txt"); !st) {
    LOG_ERROR(Log(), "InitStdErrFile failed");
    return;
  }
  // 4. every component logger into the rotating service log
  logger::ResetLogPathAndLogLevel(logDir / "service.log", *folder / "component.debug");
  LOG_INFO(Log(), "====== Start service: {} ======", utils::kAgentVersion);
  // 6. installers of an earlier run
  {
    std::error_code ec;
    fs::remove_all(*folder / "installers", ec);
  }
  // 7-8. stored formats
  {
    updater::ConfigUpdater cu(env_.keys, env_.settings);
    if (auto st = updater::Update(cu); !st) {
      LOG_ERROR(Log(), "updater.ConfigUpdater failed ({})", st.error());
      return;
    }
    updater::RandomDBUpdater ru;
    if (auto st = updater::Update(ru); !st) {
      LOG_ERROR(Log(), "updater.RandomDBUpdater failed ({})", st.error());
      return;
    }
  }
  // 9. device-bound key
  if (auto st = env_.keys.Init(); !st) {
    LOG_ERROR(Log(), "key2 Init failed ({})", st.error());
    return;
  }
  // 10-12. device status
  if (auto st = utils::ReloadDeviceStatus(); !st) {
    LOG_ERROR(Log(), "ReloadDeviceStatus failed ({})", st.error());
    return;
  }
  const std::string S = utils::GetDeviceStatus();
  LOG_INFO(Log(), "Service start with status '{}'", S);
  std::string_view next;
  if (S == utils::kStatusNewlyInstalled) next = utils::kStatusRebootNeeded;
  else if (S == utils::kStatusRebootNeeded) next = utils::kStatusInit;
  if (!next.empty()) {
    if (auto st = utils::SetDeviceStatus(next); !st) {
      LOG_ERROR(Log(), "SetDeviceStatus failed ({})", st.error());
      return;
    }
  }
  // 13-14. stores
  if (auto st = env_.random.Init(); !st) {
    LOG_ERROR(Log(), "Unable to init random db ({})", st.error());
    return;
  }
  if (auto st = env_.activity.Init(); !st) {
    LOG_ERROR(Log(), "Unable to init activity db ({})", st.error());
    return;
  }
  // 15. hardware identity
  auto changed = checkDeviceSignature();
  if (!changed) {
    LOG_ERROR(Log(), "checkDeviceSignature failed ({})", changed.error());
    return;
  }
  if (*changed) {
    if (auto st = utils::SetDeviceStatus(utils::kStatusDeviceSignatureChanged); !st) {
      LOG_ERROR(Log(), "SetDeviceStatus failed ({})", st.error());
    }
    if (hooks_.doQuit) hooks_.doQuit();
    if (auto st = env_.stores.CleanUpRDBAndVDB(); !st) {
      LOG_ERROR(Log(), "CleanUpRDBAndVDB failed ({})", st.error());
    }
  }
  // A removal, duplicate or changed identity whose wipe of the credential stores did not
  // happen before the agent stopped is finished now.
  if (WipesStores(S) && !*changed) {
    auto holds = env_.stores.StoresHoldUsers();
    if (!holds) LOG_ERROR(Log(), "read the credential stores ({})", holds.error());
    if (holds && *holds) {
      LOG_INFO(Log(), "status '{}' but the credential stores hold users: wipe them", S);
      if (auto st = env_.stores.CleanUpRDBAndVDB(); !st)
        LOG_ERROR(Log(), "CleanUpRDBAndVDB failed ({})", st.error());
    }
  }
  // 16. agent upgrade record
  if (hooks_.updateIfAgentUpgraded) hooks_.updateIfAgentUpgraded();

  const Context& service = env_.service;
  // 17. the pipe server, in every status
  wg_.Add();
  startThread([this, service] {
    if (hooks_.ipcThread) hooks_.ipcThread(service);
    wg_.Done();
  });
  started = true;
  // The session's state is recorded before the agent shows as running, so the status view
  // never reads a running agent whose session is not known yet.
  if (EndsAgentWork(S)) env_.state.SetSession(kSessionNotStarted);
  env_.state.SetService(kServiceRunning);
  // 18-19. the server session and the sync thread unless the status ends the agent's work
  if (EndsAgentWork(S)) {
    LOG_INFO(Log(), "Device status: {}", S);
    // No sync thread runs to finish a failed wipe: this thread tries again until it is done.
    while (env_.stores.WipeOwed() && SleepFor(service.Token(), timings_.syncTick)) {
      (void)env_.stores.CleanUpRDBAndVDB();
    }
    wg_.Wait();
    return;
  }
  wg_.Add();
  startThread(
      [this, service] { startWebsocketThreads(wg_, service, hooks_, timings_, env_, dials_); });
  wg_.Add();
  startThread([this, service] { startSyncThread(wg_, service, hooks_, timings_, env_); });
  wg_.Wait();
}

Status program::Stop() {
  LOG_INFO(Log(), "Service stopping ...");
  env_.service.Cancel();
  if (!wg_.WaitFor(timings_.stopGrace)) {
    LOG_WARN(Log(), "stopping service timeout");
  }
  LOG_INFO(Log(), "====== Stop service: {} ======", utils::kAgentVersion);
  if (utils::GetDeviceStatus() == utils::kStatusRebootNeeded) {
    (void)utils::SetDeviceStatus(utils::kStatusInit);
  }
  env_.state.End();
  return {};
}

Status ServiceHandle::Run() {
  // Before any thread starts, so that only the wait below receives the stop signals.
  if (auto st = platform::BlockStopSignals(); !st) return st;
  if (auto st = prog_->Start(); !st) return st;
  auto sig = platform::WaitStopSignal();
  if (!sig) LOG_ERROR(Log(), "waiting for the stop signal failed ({})", sig.error());
  platform::linux_host::NotifyStopping();
  return prog_->Stop();
}

Result<std::unique_ptr<ServiceHandle>> New(std::string_view name, std::string_view displayName,
                                           std::string_view description, Timings timings) {
  if (name.empty()) return std::unexpected(Error("service name is empty"));
  return std::make_unique<ServiceHandle>(
      ServiceConfig{std::string(name), std::string(displayName), std::string(description)},
      std::make_unique<program>(Hooks::Defaults(), timings, ProcessCoreEnv()));
}

}  // namespace q7::service
