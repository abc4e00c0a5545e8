/*
 * Gives the process one shared account platform and free functions that forward to it. The
 * platform is built by the first call that needs it and then reused, so its group names are those
 * found at that moment. Two functions avoid that instance: SameUsername compares the strings
 * directly, and IsExcludedAccount asks the accounts object it is given. None of the forwarding
 * functions takes the SyncCritical lock; that is up to the caller.
 */
#include "lib/user/user.h"

#include <memory>

#include "lib/user/platform/platform.h"

namespace q7::user {
namespace {

// Returns the concrete type because AdjustServiceGroup is not part of UserInterface.
// Initialisation of a local static is thread-safe in C++, so threads racing on the first call
// still get one instance.
user_platform::UserPlatform& Platform() {
  static user_platform::UserPlatform instance(platform::LocalAccounts());
  return instance;
}

}  // namespace

UserInterface& Instance() { return Platform(); }

// The pointer is const but the lock behind it is not, so callers can take and release it. Each
// call returns the same object.
utils::ISystemLock& SyncCritical() {
  static const std::unique_ptr<utils::ISystemLock> lock =
      utils::NewSystemLock("Q7IdentityAgentUserSync");
  return *lock;
}

Status CleanupUserSetting(std::string_view name) { return Instance().CleanupUserSetting(name); }
Status Create(const context::UserCtx& user, std::string_view password) {
  return Instance().Create(user, password);
}
Status ForceRename(std::string_view from, std::string_view to, std::string_view pattern,
                   int tries) {
  return Instance().ForceRename(from, to, pattern, tries);
}
Result<std::string> GetDisplayName(std::string_view name) {
  return Instance().GetDisplayName(name);
}
Result<bool> GetEnabled(std::string_view name) { return Instance().GetEnabled(name); }
Result<std::string> GetPrivilege(std::string_view name) { return Instance().GetPrivilege(name); }
Result<bool> IsExists(std::string_view name) { return Instance().IsExists(name); }
Result<std::optional<std::string>> AccountSid(std::string_view name) {
  return Instance().AccountSid(name);
}
Result<std::optional<std::string>> AccountWithSid(std::string_view sid) {
  return Instance().AccountWithSid(sid);
}
Result<bool> IsUserInAdminGroup(std::string_view name) {
  return Instance().IsUserInAdminGroup(name);
}
UserList List() { return Instance().List(); }
Status Logout(std::string_view name) { return Instance().Logout(name); }
Status LogoutWithoutCheck(std::string_view name) { return Instance().LogoutWithoutCheck(name); }
Status Modify(const context::UserCtx& user) { return Instance().Modify(user); }
Status Remove(const context::UserCtx& user) { return Instance().Remove(user); }
Status Rename(std::string_view old_name, std::string_view new_name) {
  return Instance().Rename(old_name, new_name);
}
// Needs no account data, so it does not make the instance (which reads the machine).
bool SameUsername(std::string_view a, std::string_view b) { return q7::platform::EqualFold(a, b); }
// Takes the accounts object as a parameter so that callers working on accounts other than
// Instance() get the name rule of theirs.
bool IsExcludedAccount(UserInterface& accounts, std::string_view name) {
  return accounts.SameUsername(name, kGuestAccountName) ||
         accounts.SameUsername(name, kServiceAccountName);
}
Status SetDisplayName(std::string_view name, std::string_view full_name) {
  return Instance().SetDisplayName(name, full_name);
}
Status SetEnabled(std::string_view name, bool enabled) {
  return Instance().SetEnabled(name, enabled);
}
Status SetPrivilege(std::string_view name, std::string_view privilege) {
  return Instance().SetPrivilege(name, privilege);
}
// Goes to Platform() directly, as Instance() does not offer this call.
Status AdjustServiceGroup(std::string_view service, std::string_view action) {
  return Platform().AdjustServiceGroup(service, action);
}

}  // namespace q7::user
