// UserPlatform: the UserInterface over the machine's account functions (platform/accounts.h).
// Its only state is the two group names looked up once at construction (the built-in
// administrators and users groups are named in the system's language); after that it is
// read-only, so any thread may call it. Callers that change accounts hold SyncCritical.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/user/platform/user_interface.h"
#include "platform/accounts.h"

namespace q7::user_platform {

class UserPlatform final : public UserInterface {
 public:
  // Looks the group names up from their well-known SIDs; a failed lookup is logged and
  // leaves the English name. `accounts` outlives it.
  explicit UserPlatform(q7::platform::Accounts& accounts);

  Status CleanupUserSetting(std::string_view name) override;
  Status Create(const user::context::UserCtx& user, std::string_view password) override;
  Status ForceRename(std::string_view from, std::string_view to, std::string_view pattern,
                     int tries) override;
  Result<std::string> GetDisplayName(std::string_view name) override;
  Result<bool> GetEnabled(std::string_view name) override;
  Result<std::string> GetPrivilege(std::string_view name) override;
  Result<bool> IsExists(std::string_view name) override;
  Result<std::optional<std::string>> AccountSid(std::string_view name) override;
  Result<std::optional<std::string>> AccountWithSid(std::string_view sid) override;
  Result<bool> IsUserInAdminGroup(std::string_view name) override;
  UserList List() override;
  Status Logout(std::string_view name) override;
  Status LogoutWithoutCheck(std::string_view name) override;
  Status Modify(const user::context::UserCtx& user) override;
  Status Remove(const user::context::UserCtx& user) override;
  Status Rename(std::string_view old_name, std::string_view new_name) override;
  bool SameUsername(std::string_view a, std::string_view b) override;
  Status SetDisplayName(std::string_view name, std::string_view full_name) override;
  Status SetEnabled(std::string_view name, bool enabled) override;
  Status SetPrivilege(std::string_view name, std::string_view privilege) override;

  // Puts the service's virtual account ("NT Service\<service>") into the administrators
  // group (`action` "add") or takes it out ("delete").
  Status AdjustServiceGroup(std::string_view service, std::string_view action);

  const std::string& AdminsGroupName() const { return admins_group_; }
  const std::string& UsersGroupName() const { return users_group_; }

 private:
  Result<q7::platform::UserAccount> ReadAccount(std::string_view name);
  // True when the account's direct group memberships are already what SetPrivilege would
  // make them for `privilege` (false for a privilege SetPrivilege does not know).
  Result<bool> HasPrivilege(std::string_view name, std::string_view privilege);

  // The group a user with `privilege` leaves and the one it joins; nullopt for a privilege
  // this store does not know.
  struct GroupMove {
    const std::string& leave;
    const std::string& join;
  };
  std::optional<GroupMove> GroupsFor(std::string_view privilege) const;

  q7::platform::Accounts& accounts_;
  // Written once by the constructor.
  std::string admins_group_ = "Administrators";
  std::string users_group_ = "Users";
};

// The account name of a well-known SID ("S-1-5-32-544" gives the administrators group's
// name in the system's language). Errors: "LookupAccountSid: <cause>".
Result<std::string> LookupWellknownName(q7::platform::Accounts& accounts, std::string_view sid);

// The name to move a conflicting account to: index 0 gives `name`; otherwise `pattern`
// filled with the name and the index ("%s-%d", "john", 3 gives "john-3"), the name being
// shortened from its end (never inside a character) so the result fits in 20 bytes.
std::string getNameForRename(std::string_view pattern, std::string_view name, int index);

}  // namespace q7::user_platform
