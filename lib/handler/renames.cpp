/*
 * Carries out account renames, either one handed in by a caller or those still stored from an
 * earlier pass. FinishPendingRenames lists the records and gives each to FinishRename, which has
 * Rename look the account up and RenameAccount change it, then deletes the record. Repeating a
 * finished rename changes nothing, because the account's current name shows that it is done.
 */
#include "lib/handler/renames.h"

#include <vector>

#include "lib/activity/activity.h"
#include "lib/handler/log.h"
#include "lib/user/platform/user_interface.h"

namespace q7::handler::internal {

namespace {

Status RenameAccount(user_platform::UserInterface& users, activity::Recorder& activity,
                     const std::string& from, const std::string& to) {
  LOG_INFO(Log(), "User rename from {} to {}", from, to);
  if (auto st = users.LogoutWithoutCheck(from); !st) {
    LOG_ERROR(Log(), "LogoutWithoutCheck {} ({})", from, st.error());
    return st.error();
  }
  if (auto st = users.ForceRename(from, to, "%s-%d", 999); !st) {
    LOG_ERROR(Log(), "ForceRename from {} to {} ({})", from, to, st.error());
    return st.error();
  }
  activity.AddUserRenamed(from, to);
  return {};
}

Status Rename(user_platform::UserInterface& users, activity::Recorder& activity,
              const db::PendingRename& r) {
  // Example: SID 1 goes from 'ann' to 'bob' while SID 2 goes from 'bob' to 'ann'. The first rename
  // moves SID 2 aside to 'bob-1'; the lookup by SID still finds it, whereas 'bob' now names SID
  // 1's account.
  auto current = users.AccountWithSid(r.Sid);
  if (!current) {
    LOG_ERROR(Log(), "user.IsExists {} ({})", r.OldName, current.error());
    return current.error();
  }
  if (!*current) {
    LOG_INFO(Log(), "'{}' not exist locally, not need to rename to {}", r.OldName, r.NewName);
    return {};
  }
  if (users.SameUsername(**current, r.NewName)) return {};  // finished before the process ended
  return RenameAccount(users, activity, **current, r.NewName);
}

}  // namespace

Status FinishRename(const SyncEnv& env, const db::PendingRename& r) {
  Status st = Rename(env.users, env.activity, r);
  if (r.ID != 0) {
    // A failed delete is only logged and does not change the result; a record that stays is met
    // again by the next pass.
    if (auto del = env.verifier()->DeletePendingRename(r.ID); !del) {
      LOG_ERROR(Log(), "delete pending rename of {} ({})", r.UserID, del.error());
    }
  }
  return st;
}

void FinishPendingRenames(const SyncEnv& env) {
  std::vector<db::PendingRename> pending;
  if (auto st = env.verifier()->ListPendingRenames(pending); !st) {
    LOG_ERROR(Log(), "list pending renames ({})", st.error());
    return;
  }
  if (pending.empty()) return;
  LOG_INFO(Log(), "finish {} account renames an earlier pass left", pending.size());
  for (const auto& r : pending) (void)FinishRename(env, r);
}

}  // namespace q7::handler::internal
