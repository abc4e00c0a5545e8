// UserInterface: every change the agent makes to a local account goes through it (list,
// inspect, rename, enable, disable, re-group, sign out), plus the error values its callers
// compare. Package user holds the process-wide instance and re-exports these names.
// Implementations keep no state that changes after start-up; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/user/context/context.h"

namespace q7::user_platform {

// The two local privileges: member of the administrators group or not. The directory's
// other values ("sudo", "local_admin") have no local form.
inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeGeneral = "general";

// "user already exists while rename": Rename found the target name taken.
const Error& ErrorUserExistsWhileRename();
// "ErrorDupLogout": the user has nothing to sign out. Callers treat any error that is or
// wraps it as "not signed in": no failure, no sign-out event.
const Error& ErrorDupLogout();
// Its wrapped forms: "user is already logged-out: ErrorDupLogout" and
// "user is logging-out: ErrorDupLogout".
const Error& ErrorAlreadyLoggedOut();
const Error& ErrorLoggingOut();
// "user enum done": end marker of account enumeration, never returned by List.
const Error& ErrorUserEnumDone();

// What List read: every normal local account on success; when the enumeration fails part
// way, the names read before the failure together with it.
struct UserList {
  std::vector<std::string> names;
  Status status;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  virtual Status CleanupUserSetting(std::string_view name) = 0;
  // Creates the account with `password` (a secret: never logged), then applies the
  // record's full name and privilege.
  virtual Status Create(const user::context::UserCtx& user, std::string_view password) = 0;
  // Renames `from` to `to`; an account already called `to` is signed out and moved to the
  // first free name `pattern` gives ("%s-%d": to-1, to-2, ...), trying at most `tries`.
  virtual Status ForceRename(std::string_view from, std::string_view to, std::string_view pattern,
                             int tries) = 0;
  virtual Result<std::string> GetDisplayName(std::string_view name) = 0;
  virtual Result<bool> GetEnabled(std::string_view name) = 0;
  // "administrator" or "general".
  virtual Result<std::string> GetPrivilege(std::string_view name) = 0;
  virtual Result<bool> IsExists(std::string_view name) = 0;
  // The SID of the local account `name` (nullopt when there is none), and the name of the
  // local account holding `sid` (nullopt when none does). A rename keeps an account's SID, so
  // the SID follows one account through every rename.
  virtual Result<std::optional<std::string>> AccountSid(std::string_view name) = 0;
  virtual Result<std::optional<std::string>> AccountWithSid(std::string_view sid) = 0;
  virtual Result<bool> IsUserInAdminGroup(std::string_view name) = 0;
  // Every normal local account, disabled and built-in ones included.
  virtual UserList List() = 0;
  // Signs the user's first session off; no session is success.
  virtual Status Logout(std::string_view name) = 0;
  virtual Status LogoutWithoutCheck(std::string_view name) = 0;
  // Applies full name, privilege and enabled state, stopping at the first failure.
  virtual Status Modify(const user::context::UserCtx& user) = 0;
  virtual Status Remove(const user::context::UserCtx& user) = 0;
  virtual Status Rename(std::string_view old_name, std::string_view new_name) = 0;
  // Equal without regard to letter case (Unicode simple case folding), nothing else.
  virtual bool SameUsername(std::string_view a, std::string_view b) = 0;
  virtual Status SetDisplayName(std::string_view name, std::string_view full_name) = 0;
  virtual Status SetEnabled(std::string_view name, bool enabled) = 0;
  virtual Status SetPrivilege(std::string_view name, std::string_view privilege) = 0;
};

}  // namespace q7::user_platform
