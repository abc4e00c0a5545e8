/*
 * Manages local Windows accounts: creating, changing, renaming, listing, signing out and removing
 * them through the host's account functions. Host errors come back wrapped in a Status or Result,
 * but a few codes are read as answers instead: user not found, already a member, name taken,
 * session gone. Privilege is expressed purely by group membership, and the two group names settled
 * at construction drive both reading and writing it. Modify compares before it writes, Create adds
 * the account and then uses the same setters, and ForceRename combines Logout and Rename to free a
 * taken name.
 */
#include "lib/user/platform/platform.h"

#include <string>

#include "lib/logger/logger.h"
#include "lib/utils/machine.h"
#include "platform/computer.h"

namespace q7::user_platform {
namespace {

namespace host = q7::platform;

logger::Logger& Log() { return logger::Component<"lib_user_platform">(); }

// The longest account name the system accepts, in bytes as the rename scheme counts it.
constexpr std::size_t kMaxRenameBytes = 20;

// The sum is 0x1 + 0x40 + 0x200 + 0x10000. The disable bit is not in it, so a new account starts
// enabled, and its password neither expires nor can be changed by the user.
constexpr std::uint32_t kCreateFlags = host::kUfScript | host::kUfPasswdCantChange |
                                       host::kUfNormalAccount |
                                       host::kUfDontExpirePasswd;  // 0x10241
constexpr std::string_view kCreateComment = "Velmora Q7 Identity Agent service account";

// Fills a printf-style pattern with the name and the index, in that order: %s, %d and %v
// each take the next argument, %% is a percent sign.
std::string FillPattern(std::string_view pattern, std::string_view name, int index) {
  std::string out;
  // Counts the verbs met so far, and the position alone picks the argument: "%d-%s" with "john"
  // and 3 still gives "john-3". A third verb adds nothing to the output.
  int next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A percent sign at the very end has no verb after it and is copied as it stands; the check
    // also keeps the read of the next character inside the pattern.
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = pattern[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      if (next == 0) {
        out.append(name);
      } else if (next == 1) {
        out.append(std::to_string(index));
      }
      ++next;
    } else {
      // An unknown verb is copied with its percent sign and uses up no argument, so "%x%s" gives
      // "%xjohn".
      out.push_back('%');
      out.push_back(verb);
    }
  }
  return out;
}

// The account is in the state asked for: the two "nothing to do" answers of the group
// membership functions.
bool AlreadyDone(const Error& err) {
  return err.HasCode(host::kErrorMemberInAlias) || err.HasCode(host::kErrorMemberNotInAlias);
}

// Text the system can take: UTF-8 without a NUL. The error never quotes the text itself
// (it may be a password).
Status Encodable(std::string_view text) {
  // NUL is valid UTF-8 and would pass the conversion below, yet it ends a C string, so the system
  // could see a shorter name or password than the caller gave.
  if (text.find('\0') != std::string_view::npos) return Error("invalid argument");
  if (auto wide = host::Utf8ToUtf16(text); !wide) return wide.error();
  return {};
}

Error Unable(const Error& cause) { return Wrapf(cause, "unable to process. {}", cause.Code()); }

}  // namespace

// The errors below are function-local statics: each is built once, on first use, and callers share
// it by reference to compare with Is.
const Error& ErrorUserExistsWhileRename() {
  static const Error e("user already exists while rename");
  return e;
}
const Error& ErrorDupLogout() {
  static const Error e("ErrorDupLogout");
  return e;
}
// Wraps ErrorDupLogout, as ErrorLoggingOut does, so a caller that only cares whether a sign-out
// was redundant can test for that one cause.
const Error& ErrorAlreadyLoggedOut() {
  static const Error e =
      Wrapf(ErrorDupLogout(), "user is already logged-out: {}", ErrorDupLogout());
  return e;
}
const Error& ErrorLoggingOut() {
  static const Error e = Wrapf(ErrorDupLogout(), "user is logging-out: {}", ErrorDupLogout());
  return e;
}
const Error& ErrorUserEnumDone() {
  static const Error e("user enum done");
  return e;
}

Result<std::string> LookupWellknownName(host::Accounts& accounts, std::string_view sid) {
  auto name = accounts.LookupName(sid);
  if (!name) return Wrapf(name.error(), "LookupAccountSid: {}", name.error());
  // An empty name counts as a failure, so the constructor keeps its default rather than ending up
  // with a group that has no name.
  if (name->empty()) return Errorf("get name of sid {} but no data", sid);
  return name;
}

std::string getNameForRename(std::string_view pattern, std::string_view name, int index) {
  if (index == 0) return std::string(name);
  std::string out = FillPattern(pattern, name, index);
  if (out.size() <= kMaxRenameBytes) return out;
  const std::size_t excess = out.size() - kMaxRenameBytes;
  // With "%s-%d", a 20-byte ASCII name and index 3 the result is 22 bytes, so excess is 2 and 18
  // bytes are kept, giving 20 again. As excess is at least 1 here, keep stays below the name's
  // size and name[keep] is a valid read whenever keep is above 0.
  std::size_t keep = name.size() > excess ? name.size() - excess : 0;
  // Never cut inside a character: step back over UTF-8 continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return FillPattern(pattern, name.substr(0, keep), index);
}

// The two lookups are independent: when one fails, the other still runs and the object stays
// usable with the default name for the failed one.
UserPlatform::UserPlatform(host::Accounts& accounts) : accounts_(accounts) {
  if (auto name = LookupWellknownName(accounts_, host::kSidBuiltinAdministrators)) {
    admins_group_ = *name;
  } else {
    LOG_ERROR(Log(), "Unable to get admins group name: {}", name.error());
  }
  if (auto name = LookupWellknownName(accounts_, host::kSidBuiltinUsers)) {
    users_group_ = *name;
  } else {
    LOG_ERROR(Log(), "Unable to get users group name: {}", name.error());
  }
}

Status UserPlatform::CleanupUserSetting(std::string_view) { return {}; }

// Collects the names page by page. On a failure the names of the earlier pages stay in the result
// beside the error, so a caller must look at status before taking the list as complete.
UserList UserPlatform::List() {
  UserList out;
  std::uint32_t resume = 0;
  for (;;) {
    auto page = accounts_.EnumUsers(host::kFilterNormalAccount, resume, host::kMaxPreferredLength);
    if (!page) {
      out.status = Wrapf(page.error(), "error fetching user entry, {}:ret={},read={},total={}",
                         page.error(), page.error().Code(), 0, 0);
      return out;
    }
    if (page->status == host::kErrorMoreData && page->resume == 0) {
      out.status = Error("no resume handle");
      return out;
    }
    out.names.insert(out.names.end(), page->names.begin(), page->names.end());
    // A page with read 50 and total 120 goes round again with the new handle; one with read 70 and
    // total 70 ends the loop.
    if (page->read >= page->total) return out;
    // A handle that does not move would enumerate the same entries forever.
    if (page->resume == 0 || page->resume == resume) {
      out.status = Error("no resume handle");
      return out;
    }
    resume = page->resume;
  }
}

Result<host::UserAccount> UserPlatform::ReadAccount(std::string_view name) {
  auto account = accounts_.GetUser(name);
  if (!account) return Wrapf(account.error(), "unable to get data structure ({})", account.error());
  return account;
}

Result<std::string> UserPlatform::GetDisplayName(std::string_view name) {
  auto account = ReadAccount(name);
  if (!account) return account.error();
  return account->full_name;
}

Result<bool> UserPlatform::GetEnabled(std::string_view name) {
  auto account = ReadAccount(name);
  if (!account) return account.error();
  return (account->flags & host::kUfAccountDisable) == 0;
}

Status UserPlatform::SetEnabled(std::string_view name, bool enabled) {
  auto account = ReadAccount(name);
  if (!account) return account.error();
  // Starts from the current flags so that the other bits survive: disabling 0x10241 writes
  // 0x10243. A flag change made by someone else between the read and the write would be lost,
  // which is one reason callers serialise changes.
  std::uint32_t flags = account->flags;
  if (enabled) {
    flags &= ~host::kUfAccountDisable;
  } else {
    flags |= host::kUfAccountDisable;
  }
  if (auto st = accounts_.SetUserFlags(name, flags); !st) return Unable(st.error());
  return {};
}

Status UserPlatform::SetDisplayName(std::string_view name, std::string_view full_name) {
  if (auto st = accounts_.SetFullName(name, full_name); !st) {
    return Wrapf(st.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}",
                 st.error().Code());
  }
  return {};
}

Result<bool> UserPlatform::IsExists(std::string_view name) {
  auto account = accounts_.GetUser(name);
  if (account) return true;
  // Only this code means the account is absent. Other failures stay errors, so a failed query is
  // not mistaken for a free name.
  if (account.error().Code() == host::kErrorUserNotFound) return false;
  return account.error();
}

Result<std::optional<std::string>> UserPlatform::AccountSid(std::string_view name) {
  auto account = accounts_.GetUser(name);
  if (account) return std::optional<std::string>(std::move(account->sid));
  if (account.error().Code() == host::kErrorUserNotFound) return std::nullopt;
  return account.error();
}

Result<std::optional<std::string>> UserPlatform::AccountWithSid(std::string_view sid) {
  auto name = accounts_.LookupName(sid);
  if (!name) {
    if (name.error().Code() == host::kErrorNoneMapped) return std::nullopt;
    return name.error();
  }
  // "DOMAIN\name": only a local user account counts (a group's SID names no account).
  const std::size_t slash = name->rfind('\\');
  auto account = accounts_.GetUser(slash == std::string::npos ? *name : name->substr(slash + 1));
  if (!account) {
    if (account.error().Code() == host::kErrorUserNotFound) return std::nullopt;
    return account.error();
  }
  // The lookup was made by short name, and a domain account may share that with a local one.
  // Comparing the SID rejects such a namesake.
  if (account->sid != sid) return std::nullopt;
  return std::optional<std::string>(std::move(account->name));
}

Result<std::string> UserPlatform::GetPrivilege(std::string_view name) {
  // Indirect membership counts here, so a user who reaches the administrators through another
  // group is reported as an administrator. HasPrivilege deliberately asks for direct membership
  // only.
  auto groups = accounts_.GetUserLocalGroups(name, host::kLgIncludeIndirect);
  // Exactly this text; the cause stays attached for whoever needs it.
  if (!groups) return Wrapf(groups.error(), "error fetching user entry");
  for (const auto& group : *groups) {
    if (group == admins_group_) return std::string(kPrivilegeAdministrator);
  }
  return std::string(kPrivilegeGeneral);
}

Result<bool> UserPlatform::IsUserInAdminGroup(std::string_view name) {
  auto privilege = GetPrivilege(name);
  if (!privilege) return privilege.error();
  return *privilege != kPrivilegeGeneral;
}

// The returned struct refers to the group name members instead of copying them, so it must not
// outlive this object.
std::optional<UserPlatform::GroupMove> UserPlatform::GroupsFor(std::string_view privilege) const {
  if (privilege == kPrivilegeAdministrator) return GroupMove{users_group_, admins_group_};
  if (privilege == kPrivilegeGeneral) return GroupMove{admins_group_, users_group_};
  return std::nullopt;
}

Status UserPlatform::SetPrivilege(std::string_view name, std::string_view privilege) {
  const auto move = GroupsFor(privilege);
  if (!move) {
    LOG_ERROR(Log(), "unknown privilege '{}' of user '{}'", privilege, name);
    // An unknown privilege is logged but reported as success with the memberships untouched, so
    // Modify still goes on to the enabled state.
    return {};
  }
  auto computer = utils::GetComputerNameString();
  if (!computer)
    return Wrapf(computer.error(), "unable to get computer name ({})", computer.error());
  // The computer name qualifies the member as a local account, for example "PC\john", and keeps it
  // apart from a domain account of the same name.
  const std::string member = *computer + "\\" + std::string(name);
  // Leaving comes before joining, and a membership already in the wanted state counts as done. A
  // call that failed between the two steps can therefore simply be repeated.
  if (auto st = accounts_.DeleteGroupMember(move->leave, member); !st && !AlreadyDone(st.error())) {
    return Unable(st.error());
  }
  if (auto st = accounts_.AddGroupMember(move->join, member); !st && !AlreadyDone(st.error())) {
    return Unable(st.error());
  }
  return {};
}

Status UserPlatform::AdjustServiceGroup(std::string_view service, std::string_view action) {
  const std::string member = std::string(host::kServiceDomain) + "\\" + std::string(service);
  Status st;
  if (action == "add") {
    st = accounts_.AddGroupMember(admins_group_, member);
  } else if (action == "delete") {
    st = accounts_.DeleteGroupMember(admins_group_, member);
  } else {
    return Errorf("unknown action '{}' for the service group", action);
  }
  if (!st && !AlreadyDone(st.error())) return Unable(st.error());
  return {};
}

// Applies the full name, then the privilege, then the enabled state, and stops at the first
// failure. Changes already made stay; a repeated call reads the account afresh and sets only what
// still differs.
Status UserPlatform::Modify(const user::context::UserCtx& user) {
  LOG_INFO(Log(), "Modify user '{}'", user.Username);
  const std::string& name = user.Username;
  // Every change rewrites the host's account store, so the account is read once and only
  // what differs is set: a user the directory did not change costs no write at all.
  auto account = accounts_.GetUser(name);
  if (!account) {
    // The failure setting the full name would have reported.
    return Wrapf(account.error(), "SetDisplayName procNetUserSetInfo.Call failed, {}",
                 account.error().Code());
  }
  if (account->full_name != user.DisplayName) {
    if (auto st = SetDisplayName(name, user.DisplayName); !st) return st;
  }
  if (auto same = HasPrivilege(name, user.Privilege); !same) {
    return Unable(same.error());
  } else if (!*same) {
    if (auto st = SetPrivilege(name, user.Privilege); !st) return st;
  }
  // The flags read at the start only decide whether a write is needed; SetEnabled reads them again
  // before changing the bit.
  const bool enabled = (account->flags & host::kUfAccountDisable) == 0;
  if (enabled == user.IsEnabled()) return {};
  return SetEnabled(name, user.IsEnabled());
}

Result<bool> UserPlatform::HasPrivilege(std::string_view name, std::string_view privilege) {
  const auto move = GroupsFor(privilege);
  if (!move) return false;  // SetPrivilege reports it
  // Exactly the state SetPrivilege leaves: out of one group, directly in the other.
  auto groups = accounts_.GetUserLocalGroups(name, 0);
  if (!groups) return groups.error();
  bool in_leave = false, in_join = false;
  for (const auto& g : *groups) {
    in_leave = in_leave || host::EqualFold(g, move->leave);
    in_join = in_join || host::EqualFold(g, move->join);
  }
  return !in_leave && in_join;
}

Status UserPlatform::Create(const user::context::UserCtx& user, std::string_view password) {
  LOG_INFO(Log(), "Add user '{}'", user.Username);
  // The texts are checked before the account is added, so unusable input creates nothing, and each
  // message tells which text was refused.
  if (auto st = Encodable(user.Username); !st) {
    return Errorf("unable to encode username to UTF16: {}", st.error());
  }
  if (auto st = Encodable(password); !st) {
    return Errorf("unable to encode password to UTF16: {}", st.error());
  }
  if (auto st = Encodable(kCreateComment); !st) {
    return Errorf("unable to encode comment to UTF16: {}", st.error());
  }
  host::NewUser account;
  account.name = user.Username;
  account.comment = std::string(kCreateComment);
  account.flags = kCreateFlags;
  account.priv = host::kUserPrivUser;
  std::uint32_t bad_field = 0;
  if (auto st = accounts_.AddUser(account, password, &bad_field); !st) {
    return Wrapf(st.error(), "unable to process: status={} error={}", st.error().Code(), bad_field);
  }
  // The account exists from here on. If the full name or the group step fails, the error is
  // returned and the account is not removed again.
  if (!user.DisplayName.empty()) {
    if (auto st = SetDisplayName(user.Username, user.DisplayName); !st) return st;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

Status UserPlatform::Remove(const user::context::UserCtx& user) {
  LOG_INFO(Log(), "Remove user '{}'", user.Username);
  if (auto st = accounts_.DeleteUser(user.Username); !st) return Unable(st.error());
  return {};
}

Status UserPlatform::Rename(std::string_view old_name, std::string_view new_name) {
  auto st = accounts_.RenameUser(old_name, new_name);
  if (st) return {};
  // A taken name becomes a shared error value that ForceRename recognises; it is the one failure
  // that makes it try to free the name.
  if (st.error().Code() == host::kErrorUserExists) return ErrorUserExistsWhileRename();
  return Wrapf(st.error(), "Rename procNetUserSetInfo.Call failed, {}", st.error());
}

Status UserPlatform::ForceRename(std::string_view from, std::string_view to,
                                 std::string_view pattern, int tries) {
  auto st = Rename(from, to);
  if (st || !Is(st.error(), ErrorUserExistsWhileRename())) return st;
  // Another account holds the name: sign it out and move it to the first free name.
  if (auto out = Logout(to); !out && !Is(out.error(), ErrorDupLogout())) {
    LOG_ERROR(Log(), "LogoutWithoutCheck {}: {}", to, out.error());
    return out;
  }
  // Counting starts at 1 because index 0 would give back the taken name itself. With "%s-%d" and
  // "john", a taken "john-1" leads on to "john-2"; a failure other than a taken name ends the
  // search at once.
  for (int index = 1; index <= tries; ++index) {
    const std::string candidate = getNameForRename(pattern, to, index);
    auto moved = Rename(to, candidate);
    if (moved) {
      LOG_INFO(Log(), "Conflict user '{}' is renamed to '{}'", to, candidate);
      // The name is free now, but this second attempt can still fail, and its result is what the
      // caller gets.
      return Rename(from, to);
    }
    if (!Is(moved.error(), ErrorUserExistsWhileRename())) return moved;
  }
  return ErrorUserExistsWhileRename();
}

// Sessions carry only an id here, so each one is asked for its user until the name matches.
// Finding no session for the user is success.
Status UserPlatform::Logout(std::string_view name) {
  LOG_INFO(Log(), "Logout user: '{}'", name);
  auto sessions = accounts_.EnumSessions();
  if (!sessions) return sessions.error();
  for (const auto& session : *sessions) {
    auto user = accounts_.QuerySessionUser(session.id);
    if (!user) {
      // The session ended since the enumeration: it cannot be this user's any more.
      if (user.error().Code() == host::kErrorNotFound) continue;
      return user.error();
    }
    if (!SameUsername(*user, name)) continue;
    LOG_INFO(Log(), "Logout: do system logout");
    auto st = accounts_.LogoffSession(session.id);
    // A session that ended on its own meanwhile leaves the user signed off, as asked.
    if (!st && st.error().Code() != host::kErrorNotFound) {
      return Wrapf(st.error(), "Logout user failed ({})", st.error());
    }
    return {};
  }
  return {};
}

Status UserPlatform::LogoutWithoutCheck(std::string_view name) { return Logout(name); }

bool UserPlatform::SameUsername(std::string_view a, std::string_view b) {
  // Windows account names ignore case, so "John" and "john" are the same user; Logout relies on
  // this when it matches sessions.
  return host::EqualFold(a, b);
}

}  // namespace q7::user_platform
