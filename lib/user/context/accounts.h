// The names of the local accounts the agent treats apart. The service account is the agent's
// own: its file-encryption certificate opens a "system"-mode verifier store, its password
// comes from the r key, and an enabled service account never counts as the administrator
// that recovery looks for. It and the guest account are the excluded accounts
// (user::IsExcludedAccount): never synchronised, removed or signed out, and never signed in
// through the pipe.
#pragma once

#include <string_view>

#include "platform/service_account.h"

namespace q7::user::context {

using platform::kServiceAccountName;
inline constexpr std::string_view kGuestAccountName = "guest";

}  // namespace q7::user::context
