// The account renames of the user synchronisation. A renamed user's rows are written together
// with a db::PendingRename naming its account by SID; the rename of the account happens after
// the write, and its record is deleted once the account bears the new name. Whatever ends the
// process in between, the next pass finishes the recorded renames (in recording order) before
// it reads the stores, so a row and its account never stay apart. Following the SID rather
// than the old name keeps every user on its own account when the renames of one answer take
// each other's names. For this package only; callers hold SyncCritical and DBCritical.
#pragma once

#include "lib/base/result.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/sync_env.h"

namespace q7::handler::internal {

// Gives the account holding `r.Sid` the name `r.NewName` (an account already bearing that
// name is moved aside to "name-1", "name-2", ...), records the activity event, then deletes the
// record when it has an ID. An account that is gone or already bears the name is left alone.
// Failures are logged and returned; the record is deleted in any case (the failure is the
// user's, as any other per-user failure of an apply).
Status FinishRename(const SyncEnv& env, const db::PendingRename& r);

// Finishes every rename the verifier store records, in recording order.
void FinishPendingRenames(const SyncEnv& env);

}  // namespace q7::handler::internal
