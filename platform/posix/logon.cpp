/*
 * Resolves account names and SIDs, checks password logons against LocalAccounts() and tracks an
 * impersonated identity per thread. LogonUser produces a valid Token, from which
 * CreateRestrictedToken can derive another; ImpersonateLoggedOnUser stores the token's identity
 * for CurrentThreadIdentity to report until RevertToSelf clears it. Impersonation here changes
 * only that thread-local value, not the operating system's user.
 */
#include "platform/logon.h"

#include <optional>

#include "platform/accounts.h"

namespace q7::platform {

namespace {

// The account the calling thread impersonates, if any.
thread_local std::optional<Identity> t_impersonated;

bool IsLocalSystemName(std::string_view name) {
  return EqualFold(name, kLocalSystemName) || EqualFold(name, "NT AUTHORITY\\SYSTEM");
}

Error LogonFailure() {
  return Error("The user name or password is incorrect.", kErrorLogonFailure);
}

}  // namespace

Result<std::string> LookupAccountName(std::string_view name) {
  if (IsLocalSystemName(name)) return std::string(kSidLocalSystem);
  return LocalAccounts().LookupSid(name);
}

// The system SID is answered without asking the account store. Other names are cut after their
// last backslash, so "PC\anna" gives "anna", and a name without one is returned whole.
Result<std::string> LookupAccountSid(std::string_view sid) {
  if (sid == kSidLocalSystem) return std::string(kLocalSystemName);
  auto name = LocalAccounts().LookupName(sid);
  if (!name) return name.error();
  // The account name without its domain.
  if (auto pos = name->rfind('\\'); pos != std::string::npos) return name->substr(pos + 1);
  return name;
}

Result<Token> LogonUser(std::string_view name, std::string_view domain, std::string_view password,
                        std::uint32_t logon_type, std::uint32_t provider) {
  (void)domain;  // local accounts only: the domain is the machine itself
  if (logon_type != kLogon32LogonBatch || provider != kLogon32ProviderDefault) {
    return Error("The parameter is incorrect.", kErrorInvalidParameter);
  }
  if (IsLocalSystemName(name)) return LogonFailure();  // no password logon for SYSTEM
  auto& store = LocalAccounts();
  auto account = store.GetUser(name);
  if (!account) {
    // An unknown user gets the same error as a wrong password, so the result does not reveal which
    // names exist.
    if (account.error().HasCode(kErrorUserNotFound)) return LogonFailure();
    return account.error();
  }
  auto ok = store.CheckPassword(account->name, password);
  if (!ok) return ok.error();
  if (!*ok) return LogonFailure();
  // Checked after the password, so only a caller who knows it learns that the account is disabled.
  if ((account->flags & kUfAccountDisable) != 0) {
    return Error("This user can't sign in because this account is currently disabled.",
                 kErrorAccountDisabled);
  }
  Token t;
  t.who_ = Identity{account->sid, account->name};
  t.valid_ = true;
  return t;
}

Result<Token> CreateRestrictedToken(const Token& token, std::uint32_t flags) {
  if (!token.Valid()) return Error("The handle is invalid.", kErrorInvalidHandle);
  Token t;
  t.who_ = token.who_;
  // Restriction is never lifted: deriving from a restricted token with flags 0 gives a restricted
  // token again.
  t.restricted_ = token.restricted_ || (flags & kDisableMaxPrivilege) != 0;
  t.valid_ = true;
  return t;
}

Status ImpersonateLoggedOnUser(const Token& token) {
  if (!token.Valid()) return Error("The handle is invalid.", kErrorInvalidHandle);
  t_impersonated = token.Who();
  return {};
}

Status RevertToSelf() {
  t_impersonated.reset();
  return {};
}

Identity CurrentThreadIdentity() {
  // A thread that impersonates nobody is reported as the system account, whichever user runs the
  // process.
  if (t_impersonated) return *t_impersonated;
  return Identity{std::string(kSidLocalSystem), std::string(kLocalSystemName)};
}

}  // namespace q7::platform
