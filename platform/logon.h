// Logging on a local account with its password, restricted tokens, and per-thread
// impersonation. The process itself runs as the local system account ("SYSTEM", S-1-5-18); a
// thread that impersonates a token acts as that token's account until it reverts. Passwords
// are checked against the host account store (platform/accounts.h). Tokens are plain values
// owned by one thread at a time; impersonation state belongs to the calling thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "platform/sys_error.h"

namespace q7::platform {

inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kLocalSystemName = "SYSTEM";

inline constexpr std::uint32_t kLogon32LogonBatch = 4;
inline constexpr std::uint32_t kLogon32ProviderDefault = 0;
inline constexpr std::uint32_t kDisableMaxPrivilege = 1;

struct Identity {
  std::string sid;
  std::string name;
};

class Token {
 public:
  Token() = default;
  bool Valid() const { return valid_; }
  const Identity& Who() const { return who_; }
  bool Restricted() const { return restricted_; }
  // CloseHandle: the token can no longer be used.
  void Close() { valid_ = false; }

 private:
  friend Result<Token> LogonUser(std::string_view, std::string_view, std::string_view,
                                 std::uint32_t, std::uint32_t);
  friend Result<Token> CreateRestrictedToken(const Token&, std::uint32_t);
  Identity who_;
  bool restricted_ = false;
  bool valid_ = false;
};

// The SID of an account name ("SYSTEM" and "NT AUTHORITY\SYSTEM" included) and back.
// kErrorNoneMapped (1332) when unknown.
Result<std::string> LookupAccountName(std::string_view name);
Result<std::string> LookupAccountSid(std::string_view sid);

// A token for a local account. kErrorLogonFailure for an unknown account or a wrong password,
// kErrorAccountDisabled for a disabled account. `domain` names the machine itself.
Result<Token> LogonUser(std::string_view name, std::string_view domain, std::string_view password,
                        std::uint32_t logon_type, std::uint32_t provider);
Result<Token> CreateRestrictedToken(const Token& token, std::uint32_t flags);

// The calling thread runs as the token's account until RevertToSelf.
Status ImpersonateLoggedOnUser(const Token& token);
Status RevertToSelf();

// Who the calling thread is: the impersonated account, or the process's own (SYSTEM).
Identity CurrentThreadIdentity();

}  // namespace q7::platform
