// The machine's local accounts, local groups and interactive sessions, as the system's account
// functions present them: accounts with flags, SIDs and salted password hashes, local groups
// known by their SIDs (nested membership allowed), sessions, and the system result codes the
// callers compare (carried in Error::Code()). This is the accounts area of a host. The
// simulated host's store keeps all of it in one file, <host root>/accounts.json, shared by every
// process through a locked, atomically replaced read-modify-write: no state is cached, so any
// number of threads and processes may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/sys_error.h"

namespace q7::platform {

// Account flags.
inline constexpr std::uint32_t kUfScript = 0x1;
inline constexpr std::uint32_t kUfAccountDisable = 0x2;
inline constexpr std::uint32_t kUfPasswdCantChange = 0x40;
inline constexpr std::uint32_t kUfNormalAccount = 0x200;
inline constexpr std::uint32_t kUfDontExpirePasswd = 0x10000;

// Privilege levels of a new account; they pick the group it joins (Guests, Users,
// Administrators).
inline constexpr std::uint32_t kUserPrivGuest = 0;
inline constexpr std::uint32_t kUserPrivUser = 1;
inline constexpr std::uint32_t kUserPrivAdmin = 2;

inline constexpr std::uint32_t kFilterNormalAccount = 2;  // EnumUsers filter
inline constexpr std::uint32_t kLgIncludeIndirect = 1;    // GetUserLocalGroups flag
inline constexpr std::size_t kMaxPreferredLength = 0;     // EnumUsers: as much as one call gives

// The longest account or group name, in UTF-16 code units.
inline constexpr std::size_t kMaxAccountNameLength = 20;

inline constexpr std::string_view kSidBuiltinAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidBuiltinUsers = "S-1-5-32-545";
inline constexpr std::string_view kSidBuiltinGuests = "S-1-5-32-546";
inline constexpr std::string_view kBuiltinDomain = "BUILTIN";
inline constexpr std::string_view kServiceDomain = "NT SERVICE";

struct UserAccount {
  std::string name;
  std::string full_name;
  std::string comment;
  std::string sid;
  std::uint32_t flags = 0;
  std::uint32_t priv = kUserPrivUser;
  bool has_password = false;
};

struct NewUser {
  std::string name;
  std::string full_name;
  std::string comment;
  std::uint32_t flags = kUfScript | kUfNormalAccount;
  std::uint32_t priv = kUserPrivUser;
};

// One call's worth of account names. `status` is 0 when the enumeration is complete and
// kErrorMoreData when more follow from `resume`. `total` counts the entries left from the
// position the call started at.
struct UserEnumPage {
  std::vector<std::string> names;
  std::uint32_t read = 0;
  std::uint32_t total = 0;
  std::uint32_t resume = 0;
  int status = 0;
};

struct LocalGroup {
  std::string name;
  std::string sid;
  std::string comment;
  std::vector<std::string> members;  // "DOMAIN\name" (the SID text for a vanished account)
};

enum class SessionState : int {
  kActive = 0,
  kConnected,
  kConnectQuery,
  kShadow,
  kDisconnected,
  kIdle,
  kListen,
  kReset,
  kDown,
  kInit,
};

struct Session {
  std::uint32_t id = 0;
  std::string station;
  SessionState state = SessionState::kActive;
  std::string user;  // empty for the services session
};

// The account functions. Names are compared without regard to letter case (FoldCase). A
// member or account name may be given bare or as "DOMAIN\name" where DOMAIN is the computer
// name, "BUILTIN" or, for a service's virtual account, "NT SERVICE".
class Accounts {
 public:
  virtual ~Accounts() = default;

  // Accounts in creation order, at most `max_entries` a call (kMaxPreferredLength: the
  // store's own page size). Pass the previous page's `resume` to continue; 0 starts over.
  virtual Result<UserEnumPage> EnumUsers(std::uint32_t filter, std::uint32_t resume,
                                         std::size_t max_entries) = 0;
  virtual Result<UserAccount> GetUser(std::string_view name) = 0;
  // `bad_field`, when given, receives the index of the refused field (0 name, 1 password,
  // 4 full name/comment) on a refusal. The password is never stored, only its salted hash.
  virtual Status AddUser(const NewUser& user, std::string_view password,
                         std::uint32_t* bad_field = nullptr) = 0;
  virtual Status DeleteUser(std::string_view name) = 0;
  virtual Status RenameUser(std::string_view name, std::string_view new_name) = 0;
  virtual Status SetUserFlags(std::string_view name, std::uint32_t flags) = 0;
  virtual Status SetFullName(std::string_view name, std::string_view full_name) = 0;
  virtual Status SetPassword(std::string_view name, std::string_view password) = 0;
  // True when `password` is the account's password (constant-time comparison of the
  // derived hash). An account without a password accepts only the empty password.
  virtual Result<bool> CheckPassword(std::string_view name, std::string_view password) = 0;

  // The names of the local groups `name` belongs to; with kLgIncludeIndirect also the groups
  // it belongs to through other groups.
  virtual Result<std::vector<std::string>> GetUserLocalGroups(std::string_view name,
                                                              std::uint32_t flags) = 0;
  virtual Result<std::vector<LocalGroup>> ListGroups() = 0;
  virtual Result<LocalGroup> GetGroup(std::string_view name) = 0;
  virtual Status AddGroup(std::string_view name, std::string_view comment) = 0;
  virtual Status DeleteGroup(std::string_view name) = 0;
  // Renaming keeps the group's SID and members.
  virtual Status RenameGroup(std::string_view name, std::string_view new_name) = 0;
  // kErrorMemberInAlias / kErrorMemberNotInAlias when there is nothing to do.
  virtual Status AddGroupMember(std::string_view group, std::string_view member) = 0;
  virtual Status DeleteGroupMember(std::string_view group, std::string_view member) = 0;

  // SID of an account or group name, and the name of a SID (kErrorNoneMapped when unknown).
  virtual Result<std::string> LookupSid(std::string_view name) = 0;
  virtual Result<std::string> LookupName(std::string_view sid) = 0;

  // The services session (id 0, no user) followed by the interactive sessions.
  virtual Result<std::vector<Session>> EnumSessions() = 0;
  virtual Result<std::string> QuerySessionUser(std::uint32_t id) = 0;
  // Signs the session off: it is gone afterwards.
  virtual Status LogoffSession(std::uint32_t id) = 0;
  // A new session of an existing account; gives its id.
  virtual Result<std::uint32_t> StartSession(std::string_view user, std::string_view station,
                                             SessionState state) = 0;

  // The name the machine gives itself as the domain of its local accounts.
  virtual Result<std::string> ComputerName() = 0;
};

// The accounts area of the default host (Host::Default().accounts()).
Accounts& LocalAccounts();

// Forwards every call; a test derives from it and overrides only what it needs to change.
class ForwardingAccounts : public Accounts {
 public:
  explicit ForwardingAccounts(Accounts& target) : t_(target) {}
  Result<UserEnumPage> EnumUsers(std::uint32_t f, std::uint32_t r, std::size_t m) override {
    return t_.EnumUsers(f, r, m);
  }
  Result<UserAccount> GetUser(std::string_view n) override { return t_.GetUser(n); }
  Status AddUser(const NewUser& u, std::string_view p, std::uint32_t* b) override {
    return t_.AddUser(u, p, b);
  }
  Status DeleteUser(std::string_view n) override { return t_.DeleteUser(n); }
  Status RenameUser(std::string_view n, std::string_view m) override { return t_.RenameUser(n, m); }
  Status SetUserFlags(std::string_view n, std::uint32_t f) override {
    return t_.SetUserFlags(n, f);
  }
  Status SetFullName(std::string_view n, std::string_view f) override {
    return t_.SetFullName(n, f);
  }
  Status SetPassword(std::string_view n, std::string_view p) override {
    return t_.SetPassword(n, p);
  }
  Result<bool> CheckPassword(std::string_view n, std::string_view p) override {
    return t_.CheckPassword(n, p);
  }
  Result<std::vector<std::string>> GetUserLocalGroups(std::string_view n,
                                                      std::uint32_t f) override {
    return t_.GetUserLocalGroups(n, f);
  }
  Result<std::vector<LocalGroup>> ListGroups() override { return t_.ListGroups(); }
  Result<LocalGroup> GetGroup(std::string_view n) override { return t_.GetGroup(n); }
  Status AddGroup(std::string_view n, std::string_view c) override { return t_.AddGroup(n, c); }
  Status DeleteGroup(std::string_view n) override { return t_.DeleteGroup(n); }
  Status RenameGroup(std::string_view n, std::string_view m) override {
    return t_.RenameGroup(n, m);
  }
  Status AddGroupMember(std::string_view g, std::string_view m) override {
    return t_.AddGroupMember(g, m);
  }
  Status DeleteGroupMember(std::string_view g, std::string_view m) override {
    return t_.DeleteGroupMember(g, m);
  }
  Result<std::string> LookupSid(std::string_view n) override { return t_.LookupSid(n); }
  Result<std::string> LookupName(std::string_view s) override { return t_.LookupName(s); }
  Result<std::vector<Session>> EnumSessions() override { return t_.EnumSessions(); }
  Result<std::string> QuerySessionUser(std::uint32_t id) override {
    return t_.QuerySessionUser(id);
  }
  Status LogoffSession(std::uint32_t id) override { return t_.LogoffSession(id); }
  Result<std::uint32_t> StartSession(std::string_view u, std::string_view s,
                                     SessionState st) override {
    return t_.StartSession(u, s, st);
  }
  Result<std::string> ComputerName() override { return t_.ComputerName(); }

 private:
  Accounts& t_;
};

// Unicode simple case folding of UTF-8 text (bytes that are not UTF-8 stand for themselves).
std::string FoldCase(std::string_view s);
// Equal without regard to letter case; no other normalisation.
bool EqualFold(std::string_view a, std::string_view b);
// True when `s` is well-formed UTF-8 (text the system can take as a name or password).
bool IsValidUtf8(std::string_view s);

// One line of `in` without its line end, read with the terminal's echo off when `in` is a
// terminal: how the tools take a password. Fails at end of input with nothing read.
Result<std::string> ReadSecretLine(std::FILE* in);

// Text of a session state as the tools show it ("Active", "Disconnected", ...), and back.
std::string_view SessionStateName(SessionState state);
Result<SessionState> ParseSessionState(std::string_view text);

}  // namespace q7::platform
