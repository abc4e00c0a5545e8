// The user synchronisation's message handlers: User applies the directory's answer on channel
// "user" to the local accounts and both credential stores (under SyncCritical and DBCritical)
// and then releases the logins waiting for those users; UserChange asks the directory again
// about one changed user; GroupChange runs a remote pass. Stateless apart from what they are
// made with (the SyncEnv, the sync service GroupChange holds); they run on the conversation's
// dispatch thread.
#pragma once

#include <memory>
#include <string_view>

#include "lib/handler/handler.h"
#include "lib/websocket/route_map.h"

namespace q7::handler {

class User : public websocket::MessageHandlerInterface {
 public:
  explicit User(SyncEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  const SyncEnv env_;
};

class UserChange : public websocket::MessageHandlerInterface {
 public:
  explicit UserChange(SyncEnv env) : env_(std::move(env)) {}
  void Handle(std::string_view data) override;

 private:
  const SyncEnv env_;
};

class GroupChange : public websocket::MessageHandlerInterface {
 public:
  explicit GroupChange(std::shared_ptr<ISyncService> sync) : SyncService(std::move(sync)) {}
  void Handle(std::string_view data) override;

  std::shared_ptr<ISyncService> SyncService;
};

// True when lowering `local` to `directory` takes rights away ("administrator" to "sudo" or
// "general", "sudo" to "general", "local_admin" to "general").
bool IsPrivilegeLower(std::string_view local, std::string_view directory);

}  // namespace q7::handler
