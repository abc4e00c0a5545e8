// The name of the agent's own local service account, the one account every host knows by
// name: the account whose logon opens a "system"-protected verifier store. The agent's user
// functions exclude it from synchronisation; the Linux host recognises it as a system user
// outside the managed uid range.
#pragma once

#include <string_view>

namespace q7::platform {

inline constexpr std::string_view kServiceAccountName = "velmq7iaaccount";

}  // namespace q7::platform
