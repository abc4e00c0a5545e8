/*
 * Brings the two credential stores in line with the machine's accounts, then either asks the
 * server about users or reapplies the stored data to the accounts. A pass finishes pending
 * renames, lists the accounts and drops stored users whose account is gone before it takes one of
 * the two branches. A name absent from snapshot_, the accounts seen by the last connected local
 * pass, turns a local pass into a remote one.
 */
#include <unordered_set>

#include "lib/base/mutex.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/handler.h"
#include "lib/handler/locks.h"
#include "lib/handler/log.h"
#include "lib/handler/renames.h"
#include "lib/protocol/protocol.h"
#include "lib/user/user.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::handler {

namespace {

// Compares through the accounts interface, not with ==, so that its idea of the same name decides.
bool Exists(user_platform::UserInterface& users, std::string_view name,
            const std::vector<std::string>& list) {
  for (const auto& n : list) {
    if (users.SameUsername(name, n)) return true;
  }
  return false;
}

}  // namespace

Status AgentSyncService::SyncUser(bool local_only) {
  LOG_INFO(Log(), "Sync locally = {}", local_only);
  internal::CriticalSections locks(env_, /*with_sync=*/true);
  // Without the locks nothing is read or changed, and the caller gets success, not an error.
  if (!locks.Held()) return {};
  // A rename the stores record but the account lacks would look like a deleted account below.
  internal::FinishPendingRenames(env_);

  auto& users = env_.users;
  auto listed = users.List();
  if (!listed.status) {
    LOG_ERROR(Log(), "Failed to List local usernames, {}", listed.status.error());
    return listed.status.error();
  }
  std::vector<std::string> local;
  for (auto& name : listed.names) {
    // An excluded account counts as absent from here on: it is never asked about by name, and a
    // stored user bearing its name is stale.
    if (!user::IsExcludedAccount(users, name)) local.push_back(std::move(name));
  }

  // While disconnected the snapshot stays as it was, so an account added offline still counts as
  // new in the next connected local pass. With an empty snapshot, one account is enough to go
  // remote.
  if (local_only && env_.flags.Get(utils::kServerConnected)) {
    for (const auto& name : local) {
      if (!Exists(users, name, snapshot_)) {
        LOG_INFO(Log(), "user '{}' is a new user, sync remotely", name);
        local_only = false;
        break;
      }
    }
    snapshot_ = local;
  }

  auto vdb = env_.verifier();
  std::vector<db::UserCtx> stored;
  if (auto st = vdb->ListUsers(stored); !st) {
    LOG_ERROR(Log(), "Failed to List db users, {}", st.error());
    return st.error();
  }
  // Each removal is whole (both stores); a stop ends the pass between two of them.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The first user is handled without a check, so five stored users mean at most four checks.
    if (i > 0 && internal::Stopping(env_, "sync pass (stale users)", i, stored.size() - i))
      return {};
    const auto& u = stored[i];
    if (Exists(users, u.Username, local)) continue;
    LOG_DEBUG(Log(), "Remove account {} from db", u.Username);
    // The verifier row goes first: if the second delete does not happen, a random-only record
    // remains, which a later remote pass asks about.
    if (auto st = vdb->Delete(std::span(&u, 1)); !st) {
      LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", u.Username, st.error());
      return st.error();
    }
    if (auto st = env_.random.DeleteUser(u.UserID); !st) {
      LOG_ERROR(Log(), "RandomDb Delete failed {} {}", u.UserID, st.error());
      return st.error();
    }
  }
  stored.clear();
  if (auto st = vdb->ListUsers(stored); !st) {
    LOG_ERROR(Log(), "Failed to List db users, {}", st.error());
    return st.error();
  }

  if (!local_only) {
    auto queue = [this](const protocol::GetUsers& q) -> Status {
      if (auto st = env_.conversation.BufferResponse(protocol::kChannelUser, q); !st) {
        LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
        return st.error();
      }
      return {};
    };
    protocol::GetUsers by_id;
    by_id.IDType = std::string(protocol::kIDTypeID);
    for (const auto& u : stored) by_id.Users.push_back({u.UserID, u.Version});
    // A random-key record without its verifier row is the half of a user that an apply cut
    // short (the process ended between the two stores' writes) left behind: the directory is
    // asked about it too, and its answer completes the user or removes the record.
    std::vector<db::RandomDbUserCtx> records;
    if (auto st = env_.random.ListUsers(records); !st) {
      LOG_ERROR(Log(), "Failed to List random db users, {}", st.error());
    }
    std::unordered_set<std::string_view> in_verifier;
    for (const auto& u : stored) in_verifier.insert(u.UserID);
    std::size_t half = 0;
    for (const auto& r : records) {
      if (in_verifier.contains(r.UserID)) continue;
      by_id.Users.push_back({r.UserID, 0});
      ++half;
    }
    if (half > 0) LOG_INFO(Log(), "{} users in random db only, ask for them again", half);
    if (!by_id.Users.empty()) {
      if (auto st = queue(by_id); !st) return st;
    }
    protocol::GetUsers by_name;
    by_name.IDType = std::string(protocol::kIDTypeUsername);
    for (const auto& name : local) {
      bool known = false;
      for (const auto& u : stored) known = known || users.SameUsername(u.Username, name);
      if (!known) by_name.Users.push_back({name, 0});
    }
    if (!by_name.Users.empty()) {
      if (auto st = queue(by_name); !st) return st;
    }
    // A remote pass leaves the accounts alone; the User handler applies the answers when they
    // arrive.
    return {};
  }

  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i > 0 && internal::Stopping(env_, "local sync pass", i, stored.size() - i)) return {};
    const auto& u = stored[i];
    // An account that cannot be modified is logged and the loop goes on, so the pass still reports
    // success.
    if (auto st = users.Modify(u); !st)
      LOG_ERROR(Log(), "Modify user {} failed {}", u.Username, st.error());
  }
  return {};
}

}  // namespace q7::handler
