/*
 * Carries out the directory's messages on the objects named in DeviceEnv. Each handler decodes
 * first and changes nothing when that fails. State is put in place before the matching flag is
 * raised, so whoever waits for a flag finds the new status or key already there. The removal steps
 * differ in order: a "console-removed" status is stored after them, while an error code is stored
 * before them.
 */
#include "lib/handler/device.h"

#include "lib/activity/activity.h"
#include "lib/base/bytes.h"
#include "lib/crypto/master_key.h"
#include "lib/handler/log.h"
#include "lib/protocol/protocol.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::handler {

namespace {

// A failed close is only logged, so it cannot stop the handler that asked for it.
void CloseConnection(const DeviceEnv& env) {
  if (auto st = env.conversation.Close(); !st) {
    LOG_WARN(Log(), "close the server connection: {}", st.error());
  }
}

// A failure is logged and not passed on: the caller still stores its status or closes the
// connection.
void CleanUpStores(const DeviceEnv& env) {
  if (auto st = env.clean_up_stores(); !st) LOG_ERROR(Log(), "CleanUpRDBAndVDB: {}", st.error());
}

}  // namespace

void DeviceStatus::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::DeviceStatusMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device status: {}", msg.error());
    return;
  }
  // Read before the new status replaces it, so that only a real transition is recorded: "staged"
  // to "updated" logs an approval, "approved" to "non-updated" does not.
  const std::string current = utils::GetDeviceStatus();
  // A status matched by neither branch below is stored as received.
  std::string next = msg->Status;
  if (msg->Status == "updated" || msg->Status == "non-updated") {
    if (current != utils::kStatusApproved) env_.activity.AddAgentApproved();
    if (auto st = env_.track_admins(); !st)
      LOG_ERROR(Log(), "quit_manager.Track failed {}", st.error());
    next = std::string(utils::kStatusApproved);
  } else if (msg->Status == "console-removed") {
    // Both steps come before the status is stored, so "removed" cannot be read while they are
    // still running.
    env_.do_quit();
    CleanUpStores(env_);
    next = std::string(utils::kStatusRemoved);
  }
  // If storing fails, the ready flag stays as it was, and nobody is told of a status that was not
  // saved.
  if (auto st = utils::SetDeviceStatus(next); !st) {
    LOG_ERROR(Log(), "Fail to SetDeviceStatus: {}", st.error());
    return;
  }
  env_.flags.Set({utils::kDeviceStatusReady});
}

void DeviceMetaKey::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::DeviceMetaKeyMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device meta key: {}", msg.error());
    return;
  }
  auto st = env_.master_key.DecryptMasterKey(msg->Key, env_.keys);
  // Wiped before the result is looked at, so the delivered key text is cleared on the failure path
  // too.
  SecureZero(msg->Key);
  if (!st) {
    LOG_ERROR(Log(), "DecryptMasterKey failed: {}", st.error());
    return;
  }
  env_.flags.Set({utils::kMasterKeyReady});
  LOG_INFO(Log(), "master key ready");
}

void NotifyDevice::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::NotifyDeviceMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse notify device: {}", msg.error());
    return;
  }
  const std::string& action = msg->Action;
  if (action == "remove" || action == "approve" || action == "restrict" || action == "unrestrict") {
    CloseConnection(env_);
  } else if (action == "fullsync") {
    // A handler made without a sync service takes the else branch too. The argument false asks for
    // a pass that is not limited to local data.
    if (env_.flags.Get(utils::kVerifierStoreReady) && SyncService) {
      if (auto st = SyncService->SyncUser(false); !st)
        LOG_ERROR(Log(), "Fail to do Sync3, {}", st.error());
    } else {
      LOG_WARN(Log(), "verifier DB not ready, no fullsync");
    }
  } else {
    LOG_WARN(Log(), "Unknown notify action: {}", action);
  }
}

// Quitting runs even when the status could not be stored; only the flag depends on that.
void Error::setStatusAndQuit(std::string_view status) {
  if (auto st = utils::SetDeviceStatus(status); !st) {
    LOG_ERROR(Log(), "SetDeviceStatus: {}", st.error());
  } else {
    env_.flags.Set({utils::kDeviceStatusReady});
  }
  env_.do_quit();
}

void Error::cleanUpAndClose() {
  CleanUpStores(env_);
  CloseConnection(env_);
}

void Error::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::ErrorMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse error: {}", msg.error());
    return;
  }
  switch (msg->Code) {
    case 3:
      setStatusAndQuit(utils::kStatusRemoved);
      cleanUpAndClose();
      break;
    case 4:
      setStatusAndQuit(utils::kStatusDeviceUuidDuplicated);
      cleanUpAndClose();
      break;
    // No clean-up and no close here, since a restricted device keeps its stores and its
    // connection.
    case 5: setStatusAndQuit(utils::kStatusRestricted); break;
    default: LOG_WARN(Log(), "Unknown error code: {}", msg->Code);
  }
}

void Command::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::CommandMessage>(data);
  // Decoding serves only to log a malformed command.
  if (!msg) LOG_ERROR(Log(), "Fail to parse command: {}", msg.error());
}

void Dummy::Handle(std::string_view) { LOG_DEBUG(Log(), "Handle Dummy"); }

void TenantPublicKey::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::TenantKeyMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "fail to parse tenant public key: {}", msg.error());
    return;
  }
  // Set before the flag goes up, so a reader woken by the flag gets this key and not the previous
  // one.
  env_.tenant_key.Set(std::move(msg->PublicKey));
  env_.flags.Set({utils::kTenantKeyReceived});
}

void TenantKey::Set(std::string pem) {
  MutexLock lk(mu_);
  pem_ = std::move(pem);
}

std::string TenantKey::Get() const {
  MutexLock lk(mu_);
  // Returns a copy made under the lock, so the caller holds no reference into pem_ once the lock
  // is released.
  return pem_;
}

}  // namespace q7::handler
