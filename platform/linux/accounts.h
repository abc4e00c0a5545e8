// The account functions on this machine's own accounts: passwd, shadow, group and gshadow of
// a root folder, read by parsing the files and changed only through the shadow tools, each
// run with an exact argument vector, a clean environment and its exit status checked.
//
// How the account facts map:
//   name          the login name; a rename is "usermod -l" and keeps the home folder
//   full name     the first field of GECOS (the others are kept; the fifth holds the comment)
//   disabled      locked and expired ("usermod -L -e 1"; enabling is "-U -e ''"); an account
//                 that is expired, or locked while it has a password, reads as disabled
//   groups        the member lists of the group file; the primary group counts as an indirect
//                 membership. The administrators group (S-1-5-32-544) is a configured group
//                 ("sudo"), the users group (S-1-5-32-545) another ("users")
//   SID           "S-1-22-1-<uid>" for an account, "S-1-22-2-<gid>" for any other group
//   sessions      systemd-logind's (platform/linux/logind.h)
//
// Only accounts whose uid lies in the configured range are ever read as accounts, changed,
// removed or signed out; accounts outside it (the system's) answer "no such user", and their
// names count as taken. The one exception is the agent's service account
// (platform/service_account.h): a system user without login (uid below the range, shell
// nologin, no home, a group of its own), made here by AddUser when missing. It can be read,
// looked up by name and SID, given a password, checked and enabled or disabled (the logon
// that opens a "system"-protected verifier store), and nothing else: it is never listed,
// renamed, deleted, put in or taken out of a group, signed out, or given another shell. With
// a login shell it is refused altogether. Group membership changes only the two configured groups
// and groups whose gid lies in the group range. Every name and text is checked before any tool
// runs, and a change of several steps undoes its first step when a later one fails. Refusals and
// tool failures travel as the returned error only (text and system result code); the callers log.
//
// The tools and the root: useradd, usermod, userdel, groupadd, groupdel and groupmod take
// "--prefix <root>"; chpasswd has no prefix in this release and takes "--root <root>" (it
// chroots there). gpasswd has neither, so memberships change through "usermod -a -G" and
// "usermod -r -G". Passwords reach chpasswd hashed ("-e"), on its standard input.
//
// Stateless besides its configuration, which is fixed at construction: any thread may call
// it. Callers that change accounts serialise themselves (SyncCritical); the tools lock the
// files against every other writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.h"
#include "platform/linux/logind.h"
#include "platform/linux/shadow_files.h"

namespace q7::platform::linux_host {

struct LinuxAccountsConfig {
  // The folder holding etc/passwd and the rest; empty for this machine.
  std::filesystem::path root;
  std::string admins_group = "sudo";
  std::string users_group = "users";
  // The uid and gid ranges this object may touch; unset values come from the root's
  // login.defs (UID_MIN, UID_MAX, GID_MIN, GID_MAX), else 1000 and 60000.
  std::optional<std::uint32_t> uid_min, uid_max, gid_min, gid_max;
  // The built-in administrator and guest accounts: never deleted. Empty for none.
  std::string administrator;
  std::string guest = "guest";
};

// The uid and gid ranges of a configuration, resolved.
struct IdRanges {
  std::uint32_t uid_min = 1000, uid_max = 60000, gid_min = 1000, gid_max = 60000;
};
IdRanges ResolveRanges(const LinuxAccountsConfig& config);

// True when `name` is a login name this object creates: 1 to 32 of A-Z a-z 0-9 . _ -, not
// starting with "-", not only digits, not "." or "..".
bool IsValidLoginName(std::string_view name);

class LinuxAccounts final : public Accounts {
 public:
  LinuxAccounts(LinuxAccountsConfig config, Sessions& sessions);

  const IdRanges& Ranges() const { return ranges_; }

  Result<UserEnumPage> EnumUsers(std::uint32_t filter, std::uint32_t resume,
                                 std::size_t max_entries) override;
  Result<UserAccount> GetUser(std::string_view name) override;
  Status AddUser(const NewUser& user, std::string_view password,
                 std::uint32_t* bad_field = nullptr) override;
  Status DeleteUser(std::string_view name) override;
  Status RenameUser(std::string_view name, std::string_view new_name) override;
  Status SetUserFlags(std::string_view name, std::uint32_t flags) override;
  Status SetFullName(std::string_view name, std::string_view full_name) override;
  Status SetPassword(std::string_view name, std::string_view password) override;
  Result<bool> CheckPassword(std::string_view name, std::string_view password) override;
  Result<std::vector<std::string>> GetUserLocalGroups(std::string_view name,
                                                      std::uint32_t flags) override;
  Result<std::vector<LocalGroup>> ListGroups() override;
  Result<LocalGroup> GetGroup(std::string_view name) override;
  Status AddGroup(std::string_view name, std::string_view comment) override;
  Status DeleteGroup(std::string_view name) override;
  Status RenameGroup(std::string_view name, std::string_view new_name) override;
  Status AddGroupMember(std::string_view group, std::string_view member) override;
  Status DeleteGroupMember(std::string_view group, std::string_view member) override;
  Result<std::string> LookupSid(std::string_view name) override;
  Result<std::string> LookupName(std::string_view sid) override;
  Result<std::vector<Session>> EnumSessions() override;
  Result<std::string> QuerySessionUser(std::uint32_t id) override;
  Status LogoffSession(std::uint32_t id) override;
  // A session cannot be made on a real machine: always kErrorNotSupported.
  Result<std::uint32_t> StartSession(std::string_view user, std::string_view station,
                                     SessionState state) override;
  Result<std::string> ComputerName() override;

 private:
  Result<AccountFiles> Read() const;
  // Which accounts an operation reaches: those of the managed range, or the service account
  // as well (reading it, its password and enabling or disabling it).
  enum class Reach { kManaged, kManagedOrService };
  // The account a (possibly "DOMAIN\") name stands for, within `reach`. Every other account
  // is "no such user", with the reason in the error's text.
  Result<const PasswdEntry*> Managed(const AccountFiles& files, std::string_view name,
                                     Reach reach = Reach::kManaged) const;
  // The agent's service account: its name, on a system uid (below the range, not root).
  bool IsServiceAccount(const PasswdEntry& e) const;
  // useradd's arguments up to the comment for making the service account.
  std::vector<std::string> ServiceAccountArgs() const;
  const GroupEntry* FindGroup(const AccountFiles& files, std::string_view name) const;
  // FindGroup, or kErrorGroupNotFound.
  Result<const GroupEntry*> ExistingGroup(const AccountFiles& files, std::string_view name) const;
  // Refuses a group outside the two configured ones and the group range.
  Status Changeable(const GroupEntry& group) const;
  bool IsManagedUid(std::uint32_t uid) const;
  bool IsBuiltin(std::string_view name) const;
  bool Disabled(const AccountFiles& files, const PasswdEntry& e) const;
  std::string GroupSid(const GroupEntry& g) const;
  // The tool's argument vector up to its own options: its path and the root option.
  std::vector<std::string> Tool(std::string_view name) const;
  Status Run(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // Gives the account `name` the password hash `hash` (chpasswd -e, on standard input).
  Status WriteHash(std::string_view name, std::string_view hash) const;
  // Adds `member` to `group` or removes it ("usermod --append/--remove --groups").
  Status ChangeMembership(std::string_view group, std::string_view member, bool add);

  const LinuxAccountsConfig config_;
  const IdRanges ranges_;
  Sessions& sessions_;
};

}  // namespace q7::platform::linux_host
