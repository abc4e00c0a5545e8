// Handlers of the messages about the device as a whole and about the tenant: the device
// status, the master key delivery, notifications, error codes, commands, the tenant public
// key, and Dummy for channels a route table leaves unbound. They run on the conversation's
// dispatch thread, one at a time; the only state is the process-wide tenant public key,
// guarded by its own mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/handler/handler.h"
#include "lib/websocket/route_map.h"

namespace q7::handler {

// "deviceStatus": stores the status the directory gives ("updated"/"non-updated" mean
// "approved", "console-removed" runs the removal steps and means "removed"), then raises the
// device-status-ready flag.
class DeviceStatus : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "deviceMetaKey": opens the master key and raises the master-key-ready flag.
class DeviceMetaKey : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// "notifyDevice": status changes close the connection (the supervisor reconnects and learns
// the new status); "fullsync" runs a remote pass when a sync service is bound and the verifier
// store is ready.
class NotifyDevice : public websocket::MessageHandlerInterface {
 public:
  explicit NotifyDevice(std::shared_ptr<ISyncService> sync = nullptr)
      : SyncService(std::move(sync)) {}
  void Handle(std::string_view data) override;

  std::shared_ptr<ISyncService> SyncService;  // may be empty
};

// "error": code 3 (removed) and 4 (duplicated device identity) store the status, run the
// removal steps, clean both credential stores and close the connection; code 5 (restricted)
// stores the status and makes sure an administrator is enabled, keeping stores and connection.
class Error : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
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

// "tenantPublicKey": replaces the process-wide tenant public key and raises the
// tenant-key-received flag.
class TenantPublicKey : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

// The tenant public key last received (empty until the first answer). Any thread.
std::string CurrentTenantPublicKey();

}  // namespace q7::handler
