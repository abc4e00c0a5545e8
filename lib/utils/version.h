// The agent's own version, printed in the start and stop banners, reported to the directory and
// compared by the self-update and the activity log. A compile-time constant.
#pragma once

#include <string_view>

namespace q7::utils {

inline constexpr std::string_view kAgentVersion = "1.0.0-00386";

}  // namespace q7::utils
