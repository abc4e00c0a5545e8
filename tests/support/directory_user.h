// The directory's record of a user, as the directory simulator takes it on POST /users, for the
// end-to-end tests: its SRP salt and verifier come from the real q7-logon program. Compiled once,
// in q7_sim_fixture (directory_user.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace q7::testing {

// An active user (display name "Ada Lovelace", privilege "general") of `tenant` whose password
// is `password`, hashed with `iterations`; `q7_logon` runs its "verifier" command on the host
// root `host_root`.
nlohmann::json ActiveDirectoryUser(const std::filesystem::path& q7_logon,
                                   const std::filesystem::path& host_root, std::string_view tenant,
                                   int iterations, const std::string& id, const std::string& name,
                                   const std::string& password);

}  // namespace q7::testing
