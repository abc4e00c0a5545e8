// Handlers of the messages about the device as a whole and about the tenant: the device
// status, the master key delivery, notifications, error codes, commands, the tenant public
// key, and Dummy for channels a route table leaves unbound. They run on the conversation's
// dispatch thread, one at a time, and keep no state of their own: the tenant public key they
// receive goes to the TenantKey they are given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/result.h"

#include "lib/handler/handler.h"
#include "lib/websocket/route_map.h"

namespace q7::websocket {
class conversation;
}
namespace q7::utils {
class FlagWatcher;
}
namespace q7::activity {
class Recorder;
}
namespace q7::crypto {
class Key2Manager;
class MasterKeyHolder;
}  // namespace q7::crypto

namespace q7::handler {

// The tenant's public key last received (empty until the first answer): written by the
// "tenantPublicKey" handler, read by the pipe's "get_tenant_public_key". Any thread; guarded
// by its own mutex. The service owns one for its life.
class TenantKey {
 public:
  void Set(std::string pem);
  std::string Get() const;

 private:
  mutable Mutex mu_;
  std::string pem_ Q7_GUARDED_BY(mu_);
};

// What the device handlers work on: the conversation they close when the device's standing
// changes, the agent-state flags they raise, the activity log, the master key and the key2
// its delivery is sealed under, the tenant key, the administrator recovery and the clean-up of
// both credential stores. Given when a handler is made; the service binds
// it to the process-wide objects once, tests to their own. Every reference must outlive the
// handlers made with it.
struct DeviceEnv {
  websocket::conversation& conversation;
  utils::FlagWatcher& flags;
  activity::Recorder& activity;
  crypto::MasterKeyHolder& master_key;
  const crypto::Key2Manager& keys;
  TenantKey& tenant_key;
  // Records the tracked administrator accounts once in the installation's life.
  std::function<Status()> track_admins;
  // Makes sure an administrator is enabled (the steps of leaving the machine).
  std::function<void()> do_quit;
  // Empties the random-key and verifier stores.
  std::function<Status()> clean_up_stores;
};

// "deviceStatus": stores the status the directory gives ("updated"/"non-updated" mean
// "approved", "console-removed" runs the removal steps and means "removed"), then raises the
// device-status-ready flag.
class DeviceStatus : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceStatus(DeviceEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  const DeviceEnv env_;
};

// "deviceMetaKey": opens the master key and raises the master-key-ready flag.
class DeviceMetaKey : public websocket::MessageHandlerInterface {
 public:
  explicit DeviceMetaKey(DeviceEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  const DeviceEnv env_;
};

// "notifyDevice": status changes close the connection (the supervisor reconnects and learns
// the new status); "fullsync" runs a remote pass when a sync service is bound and the verifier
// store is ready.
class NotifyDevice : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(DeviceEnv env, std::shared_ptr<ISyncService> sync = nullptr)
      : SyncService(std::move(sync)), env_(std::move(env)) {}
  void Handle(std::string_view data) override;

  std::shared_ptr<ISyncService> SyncService;  // may be empty

 private:
  const DeviceEnv env_;
};

// "error": code 3 (removed) and 4 (duplicated device identity) store the status, run the
// removal steps, clean both credential stores and close the connection; code 5 (restricted)
// stores the status and makes sure an administrator is enabled, keeping stores and connection.
class Error : public websocket::MessageHandlerInterface {
 public:
  explicit Error(DeviceEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  void setStatusAndQuit(std::string_view status);
  void cleanUpAndClose();

  const DeviceEnv env_;
};

// "command": decoded and otherwise ignored.
class Command : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// Bound to every channel a route table does not serve: logs and ignores the message.
class Dummy : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "tenantPublicKey": replaces the tenant key of its environment and raises the
// tenant-key-received flag.
class TenantPublicKey : public websocket::MessageHandlerInterface {
 public:
  explicit TenantPublicKey(DeviceEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  const DeviceEnv env_;
};

}  // namespace q7::handler
