// Package handler: what the agent does when the directory speaks. The user synchronisation
// (AgentSyncService and the "user", "userChangedEvent" and "groupChangedEvent" handlers) keeps
// local accounts, the verifier store and the random-key store in step with the directory; the
// device, tenant and answer handlers act on the device's state and hand answers to waiting
// callers. Every handler is a websocket::MessageHandlerInterface: it receives the raw "data" of
// one message on the conversation's dispatch thread, logs every failure and returns nothing.
//
// Shared state: the tenant public key (tenant_public_key.h). The synchronisation's parts work
// on the SyncEnv they are made with; handlers themselves hold no other state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/handler/sync_env.h"

namespace q7::handler {

// A user synchronisation pass.
class ISyncService {
 public:
  virtual ~ISyncService() = default;
  // A local pass re-applies the stored users to the local accounts; a remote pass asks the
  // directory about every stored and every local user (answers arrive on channel "user").
  // Both first drop stored users whose local account is gone. Runs under SyncCritical and
  // DBCritical; when either cannot be had within 5 seconds the pass is skipped (success).
  virtual Status SyncUser(bool local_only) = 0;
};

// The service's sync passes. A local pass that runs while connected compares the local
// accounts with those the last such pass saw, and turns remote when one is new.
class AgentSyncService : public ISyncService {
 public:
  explicit AgentSyncService(SyncEnv env) : env_(std::move(env)) {}
  Status SyncUser(bool local_only) override;

 private:
  const SyncEnv env_;

  // The local accounts seen by the last local pass that ran while connected; read and
  // written only by SyncUser, which holds SyncCritical.
  std::vector<std::string> snapshot_;
};

}  // namespace q7::handler
