// UserCtx: the agent's record of one directory user, as the verifier store keeps it and as the
// synchronisation, the login manager and the pipe handlers pass it around. A plain value type;
// copies are independent and any thread may use its own copy.
#pragma once

#include <cstdint>
#include <string>

namespace q7::user::context {

struct UserCtx {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  std::int64_t Version = 0;

  // False only for the exact status "Disabled"; every other text, the empty one included,
  // counts as enabled.
  bool IsEnabled() const { return UserStatus != "Disabled"; }

  bool operator==(const UserCtx&) const = default;
};

}  // namespace q7::user::context
