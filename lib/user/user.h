// Package user: the process-wide UserInterface (a UserPlatform over the machine's accounts,
// made on first use, which is when the group names are looked up), functions of the same
// names that call it, the re-exported error values, and the system-wide user-sync lock
// SyncCritical. Everything here is safe from any thread; callers that change accounts hold
// SyncCritical (taken before DBCritical by whoever needs both).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/user/context/accounts.h"
#include "lib/user/context/context.h"
#include "lib/user/platform/user_interface.h"
#include "lib/utils/syslock.h"

namespace q7::user {

using user_platform::ErrorAlreadyLoggedOut;
using user_platform::ErrorDupLogout;
using user_platform::ErrorLoggingOut;
using user_platform::ErrorUserEnumDone;
using user_platform::ErrorUserExistsWhileRename;
using user_platform::kPrivilegeAdministrator;
using user_platform::kPrivilegeGeneral;
using user_platform::UserInterface;
using user_platform::UserList;

using context::kGuestAccountName;
using context::kServiceAccountName;

// The one process-wide instance.
UserInterface& Instance();

// The system-wide user-sync lock "Q7IdentityAgentUserSync", made on first use (its lock
// file lives in the data folder as it was then).
utils::ISystemLock& SyncCritical();

Status CleanupUserSetting(std::string_view name);
Status Create(const context::UserCtx& user, std::string_view password);
Status ForceRename(std::string_view from, std::string_view to, std::string_view pattern, int tries);
Result<std::string> GetDisplayName(std::string_view name);
Result<bool> GetEnabled(std::string_view name);
Result<std::string> GetPrivilege(std::string_view name);
Result<bool> IsExists(std::string_view name);
Result<std::optional<std::string>> AccountSid(std::string_view name);
Result<std::optional<std::string>> AccountWithSid(std::string_view sid);
Result<bool> IsUserInAdminGroup(std::string_view name);
UserList List();
Status Logout(std::string_view name);
Status LogoutWithoutCheck(std::string_view name);
Status Modify(const context::UserCtx& user);
Status Remove(const context::UserCtx& user);
Status Rename(std::string_view old_name, std::string_view new_name);
bool SameUsername(std::string_view a, std::string_view b);
// Whether `name` is "guest" or the service account, compared by the name rule of `accounts`
// (the accounts the caller works on): the accounts that synchronisation never queries,
// removes, modifies or signs out and that never sign in through the pipe.
bool IsExcludedAccount(UserInterface& accounts, std::string_view name);
Status SetDisplayName(std::string_view name, std::string_view full_name);
Status SetEnabled(std::string_view name, bool enabled);
Status SetPrivilege(std::string_view name, std::string_view privilege);
// Puts the service's virtual account into the administrators group ("add") or takes it out
// ("delete").
Status AdjustServiceGroup(std::string_view service, std::string_view action);

}  // namespace q7::user
