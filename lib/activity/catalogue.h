// The catalogue of activity events: their keys, the levels of a record, the sentence each
// key stands for and the filling of a sentence's "[n]" placeholders with the event's display
// arguments. Pure functions of their input, safe from any thread; a library of its own so a
// reader of outside text (the fuzz target) needs nothing else.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::activity {

// Event keys.
inline constexpr std::string_view kUserEnabled = "user_enabled";
inline constexpr std::string_view kUserDisabled = "user_disabled";
inline constexpr std::string_view kUserRenamed = "user_renamed";
inline constexpr std::string_view kUserPrivilegeChanged = "user_privilege_changed";
inline constexpr std::string_view kUserSignedOut = "user_signed_out";
inline constexpr std::string_view kAgentApproved = "agent_approved";
inline constexpr std::string_view kAgentUpgraded = "agent_upgraded";
inline constexpr std::string_view kAgentUninstalled = "agent_uninstalled";
inline constexpr std::string_view kUserLoginSucceeded = "user_login_succeeded";
inline constexpr std::string_view kUserLoginFailed = "user_login_failed";
inline constexpr std::string_view kUserCreated = "user_created";
inline constexpr std::string_view kUserPasswordUpdated = "user_password_updated";

// Levels of a cached record; anything else has an empty level name on upload.
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarning = 1;
inline constexpr int kLevelError = 2;

// "index out of range": a placeholder names an argument that is not there.
const Error& ErrIndexOutOfRange();

// The sentence template of an event key, or nullptr for an unknown key.
const std::string_view* Template(std::string_view event);

// Replaces every "[n]" (n decimal digits) of `tmpl` by args[n]. The result is not scanned
// again; arguments no placeholder names are ignored. Fails with ErrIndexOutOfRange when n is
// not less than the number of arguments (or does not fit an integer).
Result<std::string> ReplaceWithArgs(std::string_view tmpl, std::span<const std::string> args);

// "administrator" -> "admin", "sudo" -> "admin (password required sudo)", anything else
// "general user"; letter case ignored.
std::string ToReadablePrivilege(std::string_view privilege);

}  // namespace q7::activity
