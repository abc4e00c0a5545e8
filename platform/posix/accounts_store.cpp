// The account store of a host root: one JSON file, <host root>/accounts.json, read and changed
// only through the shared-file lock so the agent, the tools and the tests can share it. Every
// call loads the file, answers or changes it, and (for a change) writes it back atomically.
// A missing file is a fresh machine and is written on first use, so every process sees the
// same machine SID; a file that does not parse or breaks the store's rules is an error and is
// never replaced.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "platform/accounts.h"
#include "platform/computer.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/shared_file.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ParseMachine refuses a file with another number, so raising this turns existing stores away
// unless the parser also learns to read the old layout.
constexpr int kStoreVersion = 1;
constexpr std::size_t kStorePageSize = 50;  // names one enumeration call gives at most
// Users and groups added later take their RIDs from here up; the two built-in accounts sit below
// and are exempt from ParseMachine's check against next_rid.
constexpr std::uint32_t kFirstUserRid = 1000;
constexpr std::uint32_t kAdministratorRid = 500;
constexpr std::uint32_t kGuestRid = 501;
// Used for new hashes only. Each hash stores its own count, so changing this leaves existing
// passwords verifiable.
constexpr std::uint32_t kPasswordIterations = 100000;
constexpr std::size_t kSaltSize = 16;
// ParseMachine requires stored hashes of this many bytes and CheckPassword compares as many, so
// another value makes files with existing hashes fail to load.
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kMaxTextLength = 256;  // full names, comments, group names
constexpr std::size_t kMaxPasswordLength = 256;
// Station of session 0, which EnumSessions adds itself and the file does not hold.
constexpr std::string_view kServicesStation = "Services";

// ---- model -------------------------------------------------------------------------------

struct PasswordHash {
  std::uint32_t iterations = 0;
  std::string salt;  // hex
  std::string hash;  // hex
};

// One local account. Without a password record CheckPassword accepts the empty password alone. The
// SID is not stored but built from `rid` by Machine::UserSid.
struct UserRec {
  std::uint32_t rid = 0;
  std::string name;
  std::string full_name;
  std::string comment;
  std::uint32_t flags = 0;
  std::uint32_t priv = kUserPrivUser;
  std::optional<PasswordHash> password;
};

// Members are kept by SID, so renaming a user or a nested group leaves memberships intact. A
// member may be a user, another group or a service's virtual account.
struct GroupRec {
  std::string sid;
  std::string name;
  std::string comment;
  std::vector<std::string> members;  // SIDs
};

struct SessionRec {
  std::uint32_t id = 0;
  std::string station;
  SessionState state = SessionState::kActive;
  std::string user;
};

// The whole store in memory for the length of one call. The Find methods search linearly and
// return pointers into the vectors, which may go stale as soon as an element is added to or erased
// from the same vector.
struct Machine {
  std::string machine_sid;
  // Shared by users and groups and only counted up, so the RID of a deleted one is not handed out
  // again.
  std::uint32_t next_rid = kFirstUserRid;
  // Counts up from 1; 0 belongs to the services session.
  std::uint32_t next_session = 1;
  std::vector<UserRec> users;  // ascending RID
  std::vector<GroupRec> groups;
  std::vector<SessionRec> sessions;
  std::map<std::string, std::string> virtual_accounts;  // SID -> service name

  // Machine SID S-1-5-21-1-2-3 and RID 1000 give S-1-5-21-1-2-3-1000.
  std::string UserSid(const UserRec& u) const { return machine_sid + "-" + std::to_string(u.rid); }
  // `name` is the bare name, without a domain. Both sides are folded, so "GUEST" finds "Guest".
  UserRec* FindUser(std::string_view name) {
    const std::string f = FoldCase(name);
    for (auto& u : users) {
      if (FoldCase(u.name) == f) return &u;
    }
    return nullptr;
  }
  GroupRec* FindGroup(std::string_view name) {
    const std::string f = FoldCase(name);
    for (auto& g : groups) {
      if (FoldCase(g.name) == f) return &g;
    }
    return nullptr;
  }
  GroupRec* FindGroupBySid(std::string_view sid) {
    for (auto& g : groups) {
      if (g.sid == sid) return &g;
    }
    return nullptr;
  }
  const UserRec* FindUserBySid(std::string_view sid) const {
    for (const auto& u : users) {
      if (UserSid(u) == sid) return &u;
    }
    return nullptr;
  }
};

// Groups made by AddGroup carry the machine SID as their prefix, so they do not match.
bool IsBuiltinGroupSid(std::string_view sid) { return sid.starts_with("S-1-5-32-"); }

// The state of a host root with no file yet: a random machine SID, two disabled accounts without
// passwords and three groups. Each call draws another SID, which is why Run writes the result to
// the file even when a read was asked for.
Result<Machine> FreshMachine() {
  Machine m;
  std::array<std::uint32_t, 3> sub{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(sub.data()), sizeof sub) != 1) {
    return Error("no random bytes for a new machine SID", kErrorInvalidData);
  }
  m.machine_sid = fmt::format("S-1-5-21-{}-{}-{}", sub[0], sub[1], sub[2]);
  // Administrator goes in first and Guest second: the member lists below take users[0] and
  // users[1], and ParseMachine wants ascending RIDs.
  m.users.push_back({kAdministratorRid, "Administrator", "",
                     "Built-in account for administering the computer/domain",
                     kUfScript | kUfAccountDisable | kUfNormalAccount | kUfDontExpirePasswd,
                     kUserPrivAdmin, std::nullopt});
  m.users.push_back(
      {kGuestRid, "Guest", "", "Built-in account for guest access to the computer/domain",
       kUfScript | kUfAccountDisable | kUfPasswdCantChange | kUfNormalAccount | kUfDontExpirePasswd,
       kUserPrivGuest, std::nullopt});
  m.groups.push_back({std::string(kSidBuiltinAdministrators),
                      "Administrators",
                      "Administrators have complete and unrestricted access to the computer/domain",
                      {m.UserSid(m.users[0])}});
  m.groups.push_back({std::string(kSidBuiltinUsers),
                      "Users",
                      "Users are prevented from making accidental or intentional system-wide "
                      "changes and can run most applications",
                      {}});
  m.groups.push_back({std::string(kSidBuiltinGuests),
                      "Guests",
                      "Guests have the same access as members of the Users group by default, "
                      "except for the Guest account which is further restricted",
                      {m.UserSid(m.users[1])}});
  return m;
}

// ---- file format -------------------------------------------------------------------------

Error Corrupt(const fs::path& file, std::string_view why) {
  return Error(fmt::format("account store '{}' is corrupt: {}", file.string(), why),
               kErrorInvalidData);
}

// Writes the keys that ParseMachine demands, so the two must change together. dump throws on text
// that is not UTF-8; CheckName and CheckText keep such text out of the machine.
std::string SerializeMachine(const Machine& m) {
  ordered_json j;
  j["version"] = kStoreVersion;
  j["machine_sid"] = m.machine_sid;
  j["next_rid"] = m.next_rid;
  j["next_session"] = m.next_session;
  ordered_json users = ordered_json::array();
  for (const auto& u : m.users) {
    ordered_json ju;
    ju["rid"] = u.rid;
    ju["name"] = u.name;
    ju["full_name"] = u.full_name;
    ju["comment"] = u.comment;
    ju["flags"] = u.flags;
    ju["priv"] = u.priv;
    if (u.password) {
      ju["password"] = {{"kdf", "pbkdf2-sha256"},
                        {"iterations", u.password->iterations},
                        {"salt", u.password->salt},
                        {"hash", u.password->hash}};
    } else {
      ju["password"] = nullptr;
    }
    users.push_back(std::move(ju));
  }
  j["users"] = std::move(users);
  ordered_json groups = ordered_json::array();
  for (const auto& g : m.groups) {
    groups.push_back(ordered_json{
        {"sid", g.sid}, {"name", g.name}, {"comment", g.comment}, {"members", g.members}});
  }
  j["groups"] = std::move(groups);
  ordered_json sessions = ordered_json::array();
  for (const auto& s : m.sessions) {
    sessions.push_back(ordered_json{{"id", s.id},
                                    {"station", s.station},
                                    {"state", SessionStateName(s.state)},
                                    {"user", s.user}});
  }
  j["sessions"] = std::move(sessions);
  ordered_json virt = ordered_json::object();
  for (const auto& [sid, name] : m.virtual_accounts) virt[sid] = name;
  j["virtual_accounts"] = std::move(virt);
  return j.dump(2) + "\n";
}

// Works in two passes: first the JSON is copied into a Machine, where a missing key or a wrong
// type throws and ends in the catch below; then the rules between entries are checked. Run calls
// it before any change to an existing file, so the change methods can count on unique names and
// RIDs.
Result<Machine> ParseMachine(const fs::path& file, const std::string& text) {
  Machine m;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) return Corrupt(file, "not a JSON object");
    const int version = j.at("version").get<int>();
    if (version != kStoreVersion) {
      return Corrupt(file, fmt::format("unknown version {}", version));
    }
    m.machine_sid = j.at("machine_sid").get<std::string>();
    m.next_rid = j.at("next_rid").get<std::uint32_t>();
    m.next_session = j.at("next_session").get<std::uint32_t>();
    for (const auto& ju : j.at("users")) {
      UserRec u;
      u.rid = ju.at("rid").get<std::uint32_t>();
      u.name = ju.at("name").get<std::string>();
      u.full_name = ju.at("full_name").get<std::string>();
      u.comment = ju.at("comment").get<std::string>();
      u.flags = ju.at("flags").get<std::uint32_t>();
      u.priv = ju.at("priv").get<std::uint32_t>();
      const json& pw = ju.at("password");
      if (!pw.is_null()) {
        if (pw.at("kdf").get<std::string>() != "pbkdf2-sha256") {
          return Corrupt(file, fmt::format("unknown password scheme of '{}'", u.name));
        }
        PasswordHash h{pw.at("iterations").get<std::uint32_t>(), pw.at("salt").get<std::string>(),
                       pw.at("hash").get<std::string>()};
        auto hash = HexDecode(h.hash);
        // A 32-byte hash is 64 hex digits. CheckPassword uses the decoded salt and hash without
        // testing them again, so text that does not decode must stop here.
        if (h.iterations == 0 || !HexDecode(h.salt) || !hash || hash->size() != kHashSize) {
          return Corrupt(file, fmt::format("bad password hash of '{}'", u.name));
        }
        u.password = std::move(h);
      }
      m.users.push_back(std::move(u));
    }
    for (const auto& jg : j.at("groups")) {
      m.groups.push_back({jg.at("sid").get<std::string>(), jg.at("name").get<std::string>(),
                          jg.at("comment").get<std::string>(),
                          jg.at("members").get<std::vector<std::string>>()});
    }
    for (const auto& js : j.at("sessions")) {
      auto state = ParseSessionState(js.at("state").get<std::string>());
      if (!state) return Corrupt(file, state.error().Message());
      m.sessions.push_back({js.at("id").get<std::uint32_t>(), js.at("station").get<std::string>(),
                            *state, js.at("user").get<std::string>()});
    }
    for (const auto& [sid, name] : j.at("virtual_accounts").items()) {
      m.virtual_accounts[sid] = name.get<std::string>();
    }
  } catch (const json::exception& e) {
    return Corrupt(file, e.what());
  }
  // Rules every change keeps; a file that breaks them was not written by this store.
  if (!m.machine_sid.starts_with("S-1-5-21-")) return Corrupt(file, "bad machine SID");
  // One set for users and then groups, with folded names: a group named like an account is refused
  // here, as NameIsFree and AddGroup refuse it on a change.
  std::set<std::string> names;
  std::set<std::uint32_t> rids;
  for (const auto& u : m.users) {
    if (u.name.empty() || !names.insert(FoldCase(u.name)).second) {
      return Corrupt(file, fmt::format("empty or duplicate account name '{}'", u.name));
    }
    // With next_rid 1002, RID 1001 passes and 1002 does not, since the next AddUser would give it
    // out again; 500 and 501 pass because they lie below kFirstUserRid.
    if (!rids.insert(u.rid).second || (u.rid >= m.next_rid && u.rid >= kFirstUserRid)) {
      return Corrupt(file, fmt::format("bad RID {} of '{}'", u.rid, u.name));
    }
  }
  std::set<std::string> sids;
  for (const auto& g : m.groups) {
    if (g.name.empty() || !names.insert(FoldCase(g.name)).second || !sids.insert(g.sid).second) {
      return Corrupt(file, fmt::format("empty or duplicate group '{}'", g.name));
    }
  }
  std::set<std::uint32_t> ids;
  for (const auto& s : m.sessions) {
    // Id 0 is the services session, and an id not below next_session would be handed out a second
    // time by StartSession.
    if (s.id == 0 || s.id >= m.next_session || !ids.insert(s.id).second) {
      return Corrupt(file, fmt::format("bad session id {}", s.id));
    }
  }
  // EnumUsers resumes after the last RID it gave, so an account out of order could be skipped or
  // listed twice.
  if (!std::is_sorted(m.users.begin(), m.users.end(),
                      [](const UserRec& a, const UserRec& b) { return a.rid < b.rid; })) {
    return Corrupt(file, "accounts out of order");
  }
  return m;
}

// ---- validation --------------------------------------------------------------------------

// Length in UTF-16 code units, the unit the system's limits count; SIZE_MAX for bad text.
std::size_t Utf16Length(std::string_view s) {
  // Ten characters beyond U+FFFF measure 20, though their UTF-8 takes 40 bytes. SIZE_MAX exceeds
  // the limits of all callers, so bad text is refused as too long.
  auto wide = Utf8ToUtf16(s);
  return wide ? wide->size() : SIZE_MAX;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Account and group names: printable UTF-8, none of the characters the system reserves, not
// only dots and spaces, and not longer than the limit.
Status CheckName(std::string_view name, std::size_t max_len, std::string_view what) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("the {} name '{}' is not valid: {}", what, name, why),
                 kErrorBadUsername);
  };
  if (name.empty()) return bad("empty");
  if (!IsValidUtf8(name)) return bad("not UTF-8 text");
  if (HasControl(name)) return bad("control character");
  // The backslash matters to this store as well: Split would read what stands before it as a
  // domain.
  if (name.find_first_of("\"/\\[]:;|=,+*?<>") != std::string_view::npos) {
    return bad("reserved character");
  }
  if (name.find_first_not_of(". ") == std::string_view::npos) return bad("only dots and spaces");
  if (Utf16Length(name) > max_len) return bad(fmt::format("longer than {} characters", max_len));
  return {};
}

// Unlike a name, the text may be empty. Tabs and line breaks count as control characters and are
// refused.
Status CheckText(std::string_view text, std::string_view what) {
  if (!IsValidUtf8(text) || HasControl(text) || Utf16Length(text) > kMaxTextLength) {
    return Error(
        fmt::format("the {} is not valid text of at most {} characters", what, kMaxTextLength),
        kErrorInvalidParameter);
  }
  return {};
}

// Looser than CheckText: control characters other than NUL are allowed, and an empty password
// passes.
Status CheckPasswordText(std::string_view password) {
  // The password itself never goes into an error message.
  if (!IsValidUtf8(password) || password.find('\0') != std::string_view::npos ||
      Utf16Length(password) > kMaxPasswordLength) {
    return Error(
        fmt::format("the password is not valid text of at most {} characters", kMaxPasswordLength),
        kErrorInvalidParameter);
  }
  return {};
}

Error UserNotFound(std::string_view name) {
  return Error(fmt::format("the user name '{}' could not be found", name), kErrorUserNotFound);
}
Error GroupNotFound(std::string_view name) {
  return Error(fmt::format("the local group '{}' could not be found", name), kErrorGroupNotFound);
}

// ---- passwords ---------------------------------------------------------------------------

Result<std::array<unsigned char, kHashSize>> Derive(std::string_view password,
                                                    const std::vector<unsigned char>& salt,
                                                    std::uint32_t iterations) {
  // PBKDF2 with HMAC-SHA-256. The same password, salt and count give the same 32 bytes, which is
  // how CheckPassword verifies; both callers wipe their result after use.
  std::array<unsigned char, kHashSize> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return Error("password hashing failed", kErrorInvalidParameter);
  }
  return out;
}

// Hashes outside the store lock: derivation is deliberately slow.
Result<std::optional<PasswordHash>> HashPassword(std::string_view password) {
  if (auto st = CheckPasswordText(password); !st) return st.error();
  if (password.empty()) return std::optional<PasswordHash>();
  // A fresh salt per call, so one password set on two accounts is stored as two different hashes.
  std::vector<unsigned char> salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Error("no random bytes for a password salt", kErrorInvalidParameter);
  }
  auto derived = Derive(password, salt, kPasswordIterations);
  if (!derived) return derived.error();
  PasswordHash h{kPasswordIterations, HexEncode(salt), HexEncode(*derived)};
  SecureZero(*derived);
  return std::optional<PasswordHash>(std::move(h));
}

// SID of a service's virtual account: derived from the folded service name, so one name
// always gives one SID.
std::string VirtualAccountSid(std::string_view service) {
  // The 20 bytes of the SHA-1 digest become five numbers of four bytes each. Folding first gives
  // "MySvc" and "mysvc" the same SID.
  const std::string folded = FoldCase(service);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(folded.data()), folded.size(), digest);
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    std::uint32_t v = 0;
    // Least significant byte first: the bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(digest[i * 4 + b]) << (8 * b);
    sid += "-" + std::to_string(v);
  }
  return sid;
}

// ---- the store ---------------------------------------------------------------------------

class FileStore final : public Accounts {
 public:
  // Keeps only the two paths and touches no file. Operations on the store load the machine afresh
  // through Run, so nothing is cached and a change by another process shows at the next call.
  FileStore(fs::path file, fs::path computer_name_file)
      : file_(std::move(file)), computer_name_file_(std::move(computer_name_file)) {}

  // Pages through the accounts by RID. `total` counts the matches after `resume`, not all of them:
  // with 120 accounts and pages of 50, successive calls report totals of 120, 70 and 20. A page
  // that leaves matches over carries kErrorMoreData and the last RID given, to be passed as the
  // next `resume`; the last page sets it to 0.
  Result<UserEnumPage> EnumUsers(std::uint32_t filter, std::uint32_t resume,
                                 std::size_t max_entries) override {
    // kMaxPreferredLength still gets one page of at most 50 names, and larger requests are cut to
    // the same size.
    const std::size_t limit =
        max_entries == kMaxPreferredLength ? kStorePageSize : std::min(max_entries, kStorePageSize);
    return Read<UserEnumPage>([&](Machine& m) -> Result<UserEnumPage> {
      UserEnumPage page;
      for (const auto& u : m.users) {
        if (u.rid <= resume) continue;
        if (filter == kFilterNormalAccount && (u.flags & kUfNormalAccount) == 0) continue;
        ++page.total;
        if (page.names.size() < limit) {
          page.names.push_back(u.name);
          page.resume = u.rid;
        }
      }
      page.read = static_cast<std::uint32_t>(page.names.size());
      if (page.read < page.total) {
        page.status = kErrorMoreData;
      } else {
        page.resume = 0;
      }
      return page;
    });
  }

  Result<UserAccount> GetUser(std::string_view name) override {
    return Read<UserAccount>([&](Machine& m) -> Result<UserAccount> {
      const UserRec* u = FindUserQualified(m, name);
      if (u == nullptr) return UserNotFound(name);
      return UserAccount{u->name, u->full_name,           u->comment, m.UserSid(*u), u->flags,
                         u->priv, u->password.has_value()};
    });
  }

  // Checks the input and hashes the password first, then takes the lock once to test the name, add
  // the account and join it to the group of its privilege level. On refusal `bad_field` receives
  // the number of the offending field: 0 name, 1 password, 3 privilege, 4 full name or comment.
  Status AddUser(const NewUser& user, std::string_view password,
                 std::uint32_t* bad_field) override {
    auto refuse = [&](Error e, std::uint32_t field) -> Status {
      if (bad_field != nullptr) *bad_field = field;
      return e;
    };
    if (auto st = CheckName(user.name, kMaxAccountNameLength, "user"); !st)
      return refuse(st.error(), 0);
    if (auto st = CheckText(user.full_name, "full name"); !st) return refuse(st.error(), 4);
    if (auto st = CheckText(user.comment, "comment"); !st) return refuse(st.error(), 4);
    if (user.priv > kUserPrivAdmin) {
      return refuse(
          Error(fmt::format("unknown privilege level {}", user.priv), kErrorInvalidParameter), 3);
    }
    auto hash = HashPassword(password);
    if (!hash) return refuse(hash.error(), 1);
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      // The name is tested under the same lock that adds it, or another process might take it in
      // between. refuse records the field, and .error() turns its Status into what a Result<bool>
      // can return.
      if (auto st = NameIsFree(m, user.name, nullptr); !st) return refuse(st.error(), 0).error();
      // The new RID is above all stored ones, so appending keeps the order ParseMachine checks.
      // kUfNormalAccount is forced on so that a filtered EnumUsers lists the account.
      UserRec u{
          m.next_rid++, user.name, user.full_name, user.comment, user.flags | kUfNormalAccount,
          user.priv,    *hash};
      const std::string sid = m.UserSid(u);
      m.users.push_back(std::move(u));
      const std::string_view group = user.priv == kUserPrivAdmin  ? kSidBuiltinAdministrators
                                     : user.priv == kUserPrivUser ? kSidBuiltinUsers
                                                                  : kSidBuiltinGuests;
      // A store without that group still gets the account, just with no membership.
      if (GroupRec* g = m.FindGroupBySid(group)) g->members.push_back(sid);
      return true;
    }));
  }

  Status DeleteUser(std::string_view name) override {
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      UserRec* u = FindUserQualified(m, name);
      if (u == nullptr) return UserNotFound(name);
      if (u->rid == kAdministratorRid || u->rid == kGuestRid) {
        return Error(fmt::format("the built-in account '{}' cannot be deleted", u->name),
                     kErrorSpecialAccount);
      }
      // The SID leaves every group before the account itself goes, so no member list keeps a SID
      // that names nobody.
      const std::string sid = m.UserSid(*u);
      for (auto& g : m.groups) std::erase(g.members, sid);
      std::erase_if(m.users, [&](const UserRec& r) { return r.rid == u->rid; });
      return true;
    }));
  }

  // The SID stays, so memberships and the password carry over. The account itself is passed to
  // NameIsFree so that "bob" can become "Bob".
  Status RenameUser(std::string_view name, std::string_view new_name) override {
    if (auto st = CheckName(new_name, kMaxAccountNameLength, "user"); !st) return st;
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      UserRec* u = FindUserQualified(m, name);
      if (u == nullptr) return UserNotFound(name);
      if (auto st = NameIsFree(m, new_name, u); !st) return st.error();
      u->name = std::string(new_name);
      return true;
    }));
  }

  // Replaces the whole flag word: bits the caller leaves out are cleared, except kUfNormalAccount.
  Status SetUserFlags(std::string_view name, std::uint32_t flags) override {
    return ChangeUser(name, [&](UserRec& u) -> Status {
      u.flags = flags | kUfNormalAccount;
      return {};
    });
  }

  Status SetFullName(std::string_view name, std::string_view full_name) override {
    if (auto st = CheckText(full_name, "full name"); !st) return st;
    return ChangeUser(name, [&](UserRec& u) -> Status {
      u.full_name = std::string(full_name);
      return {};
    });
  }

  Status SetPassword(std::string_view name, std::string_view password) override {
    // Hashed before ChangeUser takes the lock. An empty password removes the stored hash.
    auto hash = HashPassword(password);
    if (!hash) return hash.error();
    return ChangeUser(name, [&](UserRec& u) -> Status {
      u.password = *hash;
      return {};
    });
  }

  // Copies the stored hash out and derives only afterwards, so the slow part does not hold up
  // other users of the store. An unknown account is an error, a wrong password is `false`. The
  // account's flags are not looked at, so a disabled account gets an answer as well.
  Result<bool> CheckPassword(std::string_view name, std::string_view password) override {
    auto stored =
        Read<std::optional<PasswordHash>>([&](Machine& m) -> Result<std::optional<PasswordHash>> {
          const UserRec* u = FindUserQualified(m, name);
          if (u == nullptr) return UserNotFound(name);
          return u->password;
        });
    if (!stored) return stored.error();
    if (!*stored) return password.empty();
    // ParseMachine lets through only salts and hashes that decode, so both hold values here.
    auto salt = HexDecode((*stored)->salt);
    auto want = HexDecode((*stored)->hash);
    auto got = Derive(password, *salt, (*stored)->iterations);
    if (!got) return got.error();
    // Takes the same time wherever the bytes differ, so the duration does not tell how many
    // leading bytes match.
    const bool same = CRYPTO_memcmp(got->data(), want->data(), kHashSize) == 0;
    SecureZero(*got);
    return same;
  }

  Result<std::vector<std::string>> GetUserLocalGroups(std::string_view name,
                                                      std::uint32_t flags) override {
    return Read<std::vector<std::string>>([&](Machine& m) -> Result<std::vector<std::string>> {
      const UserRec* u = FindUserQualified(m, name);
      if (u == nullptr) return UserNotFound(name);
      // The search moves outward from the account's SID in rounds. With the account in A and A in
      // B, round one finds A and, if kLgIncludeIndirect is set, round two finds B; without the
      // flag it stops after round one.
      std::set<std::string> found;  // SIDs of the groups the account belongs to
      std::vector<std::string> frontier{m.UserSid(*u)};
      while (!frontier.empty()) {
        std::vector<std::string> next;
        for (const auto& g : m.groups) {
          // A group found once is not expanded again, so the walk ends even if groups contain each
          // other.
          if (found.contains(g.sid)) continue;
          const bool member = std::any_of(frontier.begin(), frontier.end(), [&](const auto& s) {
            return std::find(g.members.begin(), g.members.end(), s) != g.members.end();
          });
          if (member) {
            found.insert(g.sid);
            next.push_back(g.sid);
          }
        }
        if ((flags & kLgIncludeIndirect) == 0) break;
        frontier = std::move(next);
      }
      // Names come out in the store's order of groups, not in the order of discovery.
      std::vector<std::string> names;
      for (const auto& g : m.groups) {
        if (found.contains(g.sid)) names.push_back(g.name);
      }
      return names;
    });
  }

  Result<std::vector<LocalGroup>> ListGroups() override {
    return Read<std::vector<LocalGroup>>([&](Machine& m) -> Result<std::vector<LocalGroup>> {
      auto computer = ComputerName();
      if (!computer) return computer.error();
      std::vector<LocalGroup> out;
      for (const auto& g : m.groups) out.push_back(Describe(m, g, *computer));
      return out;
    });
  }

  Result<LocalGroup> GetGroup(std::string_view name) override {
    return Read<LocalGroup>([&](Machine& m) -> Result<LocalGroup> {
      auto computer = ComputerName();
      if (!computer) return computer.error();
      const GroupRec* g = FindGroupQualified(m, name);
      if (g == nullptr) return GroupNotFound(name);
      return Describe(m, *g, *computer);
    });
  }

  // The group's SID is built from the same counter as the accounts' RIDs. A clash with another
  // group gives kErrorAliasExists here, where NameIsFree gives kErrorGroupExists.
  Status AddGroup(std::string_view name, std::string_view comment) override {
    if (auto st = CheckName(name, kMaxTextLength, "group"); !st) return st;
    if (auto st = CheckText(comment, "comment"); !st) return st;
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      if (m.FindGroup(name) != nullptr) {
        return Error(fmt::format("the local group '{}' already exists", name), kErrorAliasExists);
      }
      if (m.FindUser(name) != nullptr) {
        return Error(fmt::format("an account named '{}' already exists", name), kErrorUserExists);
      }
      m.groups.push_back({m.machine_sid + "-" + std::to_string(m.next_rid++),
                          std::string(name),
                          std::string(comment),
                          {}});
      return true;
    }));
  }

  Status DeleteGroup(std::string_view name) override {
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      GroupRec* g = FindGroupQualified(m, name);
      if (g == nullptr) return GroupNotFound(name);
      if (IsBuiltinGroupSid(g->sid)) {
        return Error(fmt::format("the built-in group '{}' cannot be deleted", g->name),
                     kErrorSpecialGroup);
      }
      // Copied, because `g` points into the vector that the next line shrinks, and the SID is
      // still needed to take the group out of the other groups' member lists.
      const std::string sid = g->sid;
      std::erase_if(m.groups, [&](const GroupRec& r) { return r.sid == sid; });
      for (auto& other : m.groups) std::erase(other.members, sid);
      return true;
    }));
  }

  Status RenameGroup(std::string_view name, std::string_view new_name) override {
    if (auto st = CheckName(new_name, kMaxTextLength, "group"); !st) return st;
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      GroupRec* g = FindGroupQualified(m, name);
      if (g == nullptr) return GroupNotFound(name);
      const GroupRec* same = m.FindGroup(new_name);
      // The group itself may match, which allows a change of letter case only. Built-in groups can
      // be renamed too, as they are told by their SID.
      if (same != nullptr && same != g) {
        return Error(fmt::format("the local group '{}' already exists", new_name),
                     kErrorAliasExists);
      }
      if (m.FindUser(new_name) != nullptr) {
        return Error(fmt::format("an account named '{}' already exists", new_name),
                     kErrorUserExists);
      }
      g->name = std::string(new_name);
      return true;
    }));
  }

  Status AddGroupMember(std::string_view group, std::string_view member) override {
    auto computer = ComputerName();
    if (!computer) return computer.error();
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      GroupRec* g = FindGroupQualified(m, group);
      if (g == nullptr) return GroupNotFound(group);
      // May add a virtual account to the machine. If a check below refuses, Run writes nothing and
      // that entry is gone too.
      auto sid = ResolveMember(m, member, *computer, /*register_virtual=*/true);
      if (!sid) return sid.error();
      if (std::find(g->members.begin(), g->members.end(), *sid) != g->members.end()) {
        return Error(fmt::format("'{}' is already a member of '{}'", member, g->name),
                     kErrorMemberInAlias);
      }
      // Keeps group nesting free of cycles. If B is already in A, adding A to B is refused:
      // ReachesGroup starts at A and meets B.
      if (*sid == g->sid || ReachesGroup(m, *sid, g->sid)) {
        return Error(fmt::format("'{}' cannot be a member of '{}': it would contain itself", member,
                                 g->name),
                     kErrorInvalidMember);
      }
      g->members.push_back(*sid);
      return true;
    }));
  }

  Status DeleteGroupMember(std::string_view group, std::string_view member) override {
    auto computer = ComputerName();
    if (!computer) return computer.error();
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      GroupRec* g = FindGroupQualified(m, group);
      if (g == nullptr) return GroupNotFound(group);
      // A valid service name yields its SID by computation, so nothing needs registering in order
      // to remove it.
      auto sid = ResolveMember(m, member, *computer, /*register_virtual=*/false);
      if (!sid) return sid.error();
      auto it = std::find(g->members.begin(), g->members.end(), *sid);
      if (it == g->members.end()) {
        return Error(fmt::format("'{}' is not a member of '{}'", member, g->name),
                     kErrorMemberNotInAlias);
      }
      g->members.erase(it);
      return true;
    }));
  }

  Result<std::string> LookupSid(std::string_view name) override {
    auto computer = ComputerName();
    if (!computer) return computer.error();
    return Read<std::string>([&](Machine& m) -> Result<std::string> {
      auto sid = ResolveMember(m, name, *computer, /*register_virtual=*/false);
      // Every failure to resolve becomes kErrorNoneMapped. A well-formed service name resolves
      // even if no group ever held it.
      if (!sid) return Error(fmt::format("no account is named '{}'", name), kErrorNoneMapped);
      return *sid;
    });
  }

  // Gives bare names without a domain. A service's SID is known only once AddGroupMember has
  // recorded it, since the hash in it cannot be turned back into a name.
  Result<std::string> LookupName(std::string_view sid) override {
    return Read<std::string>([&](Machine& m) -> Result<std::string> {
      if (const UserRec* u = m.FindUserBySid(sid)) return u->name;
      if (const GroupRec* g = m.FindGroupBySid(sid)) return g->name;
      if (auto it = m.virtual_accounts.find(std::string(sid)); it != m.virtual_accounts.end()) {
        return it->second;
      }
      return Error(fmt::format("no account has the SID '{}'", sid), kErrorNoneMapped);
    });
  }

  Result<std::vector<Session>> EnumSessions() override {
    return Read<std::vector<Session>>([&](Machine& m) -> Result<std::vector<Session>> {
      // Session 0 is made up here and heads the list; stored ones start at 1.
      std::vector<Session> out{{0, std::string(kServicesStation), SessionState::kDisconnected, ""}};
      for (const auto& s : m.sessions) out.push_back({s.id, s.station, s.state, s.user});
      return out;
    });
  }

  Result<std::string> QuerySessionUser(std::uint32_t id) override {
    return Read<std::string>([&](Machine& m) -> Result<std::string> {
      if (id == 0) return std::string();
      for (const auto& s : m.sessions) {
        if (s.id == id) return s.user;
      }
      return Error(fmt::format("no session {}", id), kErrorNotFound);
    });
  }

  Status LogoffSession(std::uint32_t id) override {
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      if (id == 0)
        return Error("the services session cannot be signed off", kErrorInvalidParameter);
      const auto before = m.sessions.size();
      std::erase_if(m.sessions, [&](const SessionRec& s) { return s.id == id; });
      if (m.sessions.size() == before)
        return Error(fmt::format("no session {}", id), kErrorNotFound);
      return true;
    }));
  }

  Result<std::uint32_t> StartSession(std::string_view user, std::string_view station,
                                     SessionState state) override {
    if (auto st = CheckText(station, "station name"); !st) return st.error();
    return Change<std::uint32_t>([&](Machine& m) -> Result<std::uint32_t> {
      const UserRec* u = FindUserQualified(m, user);
      if (u == nullptr) return UserNotFound(user);
      // Ids are not reused after LogoffSession, so a stale id finds nothing rather than another
      // session.
      const std::uint32_t id = m.next_session++;
      // Stores the account's own spelling of its name, without the domain the caller may have
      // given. An empty station becomes "Console".
      m.sessions.push_back(
          {id, station.empty() ? "Console" : std::string(station), state, u->name});
      return id;
    });
  }

  Result<std::string> ComputerName() override {
    return posix::ComputerNameFrom(computer_name_file_);
  }

 private:
  const fs::path file_;
  const fs::path computer_name_file_;

  // The change callbacks have no value to give and return true; only success or the error is
  // passed on.
  static Status Done(const Result<bool>& r) {
    if (!r) return r.error();
    return {};
  }

  // Loads the machine under the store lock, creating the fresh machine when the file is
  // missing, and passes it to `f`. With `write`, the machine as `f` left it is written back
  // (only when `f` succeeded).
  template <class T>
  Result<T> Run(bool write, const std::function<Result<T>(Machine&)>& f) {
    const fs::path& file = file_;
    std::optional<Result<T>> out;
    // Works on the text UpdateSharedFile hands it, so if another process creates the file after
    // the read below found none, that machine is used and not a second fresh one.
    auto step = [&](const std::optional<std::string>& current) -> Result<std::string> {
      Machine m;
      if (current) {
        auto parsed = ParseMachine(file, *current);
        if (!parsed) return parsed.error();
        m = std::move(*parsed);
      } else {
        auto fresh = FreshMachine();
        if (!fresh) return fresh.error();
        m = std::move(*fresh);
      }
      // Since step must return the file's text, the result of `f` leaves through `out`. An error
      // from `f` fails step, so a machine it has half changed is not written.
      out.emplace(f(m));
      if (!*out) return out->error();
      return SerializeMachine(m);
    };
    // The folder of a new host root is made on first use, like the machine in it.
    std::error_code ec;
    // `ec` keeps create_directories from throwing; its value is not used.
    fs::create_directories(file.parent_path(), ec);
    if (!write) {
      auto current = posix::ReadSharedFile(file);
      if (!current) return current.error();
      if (*current) {
        auto parsed = ParseMachine(file, **current);
        if (!parsed) return parsed.error();
        return f(*parsed);
      }
      // A fresh machine is written first so that its SIDs stay the same for everyone.
    }
    Status st = posix::UpdateSharedFile(file, step);
    // Tested before `st`, so the caller gets the error of `f` itself.
    if (out && !*out) return *out;  // the change itself refused
    if (!st) return st.error();
    return std::move(*out);
  }

  template <class T, class F>
  Result<T> Read(F f) {
    // `f` must only look: changes it makes are lost, except when the missing file is being
    // created, where they would be stored.
    return Run<T>(false, std::function<Result<T>(Machine&)>(f));
  }
  template <class T, class F>
  Result<T> Change(F f) {
    return Run<T>(true, std::function<Result<T>(Machine&)>(f));
  }

  Status ChangeUser(std::string_view name, const std::function<Status(UserRec&)>& f) {
    return Done(Change<bool>([&](Machine& m) -> Result<bool> {
      UserRec* u = FindUserQualified(m, name);
      if (u == nullptr) return UserNotFound(name);
      if (auto st = f(*u); !st) return st.error();
      return true;
    }));
  }

  // Splits "DOMAIN\name"; a bare name has an empty domain.
  static std::pair<std::string_view, std::string_view> Split(std::string_view qualified) {
    // PC\bob gives PC and bob. Only the first backslash cuts, so a\b\c leaves the name b\c, which
    // CheckName does not admit.
    const auto slash = qualified.find('\\');
    if (slash == std::string_view::npos) return {{}, qualified};
    return {qualified.substr(0, slash), qualified.substr(slash + 1)};
  }

  // A domain that names this machine: none, the computer name, "BUILTIN" or ".".
  bool IsLocalDomain(std::string_view domain) {
    // These cases are settled without the computer name, which is fetched only for other domains.
    // If that fails, the domain counts as foreign.
    if (domain.empty() || domain == "." || EqualFold(domain, kBuiltinDomain)) return true;
    auto computer = ComputerName();
    return computer && EqualFold(domain, *computer);
  }

  UserRec* FindUserQualified(Machine& m, std::string_view qualified) {
    auto [domain, name] = Split(qualified);
    // To callers a foreign domain looks the same as an unknown name.
    if (!IsLocalDomain(domain)) return nullptr;
    return m.FindUser(name);
  }
  GroupRec* FindGroupQualified(Machine& m, std::string_view qualified) {
    auto [domain, name] = Split(qualified);
    if (!IsLocalDomain(domain)) return nullptr;
    return m.FindGroup(name);
  }

  // Account and group names share one namespace. `self` may keep its own name (a change of
  // letter case only).
  static Status NameIsFree(Machine& m, std::string_view name, const UserRec* self) {
    const UserRec* u = m.FindUser(name);
    if (u != nullptr && u != self) {
      return Error(fmt::format("the account '{}' already exists", name), kErrorUserExists);
    }
    if (m.FindGroup(name) != nullptr) {
      return Error(fmt::format("a group named '{}' already exists", name), kErrorGroupExists);
    }
    return {};
  }

  // Turns a member's name into a SID. Service names are computed, others looked up among users and
  // then groups; as the two share one namespace, at most one matches.
  Result<std::string> ResolveMember(Machine& m, std::string_view member,
                                    const std::string& computer, bool register_virtual) {
    auto [domain, name] = Split(member);
    auto no_member = [&] {
      return Error(fmt::format("the member '{}' does not exist", member), kErrorNoSuchMember);
    };
    if (EqualFold(domain, kServiceDomain)) {
      if (!CheckName(name, kMaxTextLength, "service")) return no_member();
      std::string sid = VirtualAccountSid(name);
      // The name is kept beside the SID so that Describe and LookupName can translate back. The
      // first spelling registered stays.
      if (register_virtual && !m.virtual_accounts.contains(sid)) {
        m.virtual_accounts[sid] = std::string(name);
      }
      return sid;
    }
    if (!(domain.empty() || domain == "." || EqualFold(domain, kBuiltinDomain) ||
          EqualFold(domain, computer))) {
      return no_member();
    }
    if (const UserRec* u = m.FindUser(name)) return m.UserSid(*u);
    if (const GroupRec* g = m.FindGroup(name)) return g->sid;
    return no_member();
  }

  // True when the group `from` contains `target`, directly or through other groups.
  static bool ReachesGroup(Machine& m, const std::string& from, const std::string& target) {
    // Searches depth-first, with `seen` stopping repeats; a member that is not a group ends its
    // branch. `from` equal to `target` is not noticed by itself, so AddGroupMember tests that
    // first.
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
      const std::string sid = todo.back();
      todo.pop_back();
      if (!seen.insert(sid).second) continue;
      const GroupRec* g = m.FindGroupBySid(sid);
      if (g == nullptr) continue;
      for (const auto& s : g->members) {
        if (s == target) return true;
        todo.push_back(s);
      }
    }
    return false;
  }

  // Turns member SIDs back into DOMAIN\name form, with built-in groups under their own domain. A
  // SID that matches nothing is listed as it is rather than left out.
  static LocalGroup Describe(Machine& m, const GroupRec& g, const std::string& computer) {
    LocalGroup out{g.name, g.sid, g.comment, {}};
    for (const auto& sid : g.members) {
      if (const UserRec* u = m.FindUserBySid(sid)) {
        out.members.push_back(computer + "\\" + u->name);
      } else if (const GroupRec* sub = m.FindGroupBySid(sid)) {
        out.members.push_back(
            (IsBuiltinGroupSid(sub->sid) ? std::string(kBuiltinDomain) : computer) + "\\" +
            sub->name);
      } else if (auto it = m.virtual_accounts.find(sid); it != m.virtual_accounts.end()) {
        out.members.push_back(std::string(kServiceDomain) + "\\" + it->second);
      } else {
        out.members.push_back(sid);
      }
    }
    return out;
  }
};

}  // namespace

namespace posix {

// Creates no file; the store is read or written at the first operation.
std::unique_ptr<Accounts> NewAccountStore(fs::path file, fs::path computer_name_file) {
  return std::make_unique<FileStore>(std::move(file), std::move(computer_name_file));
}

}  // namespace posix

Accounts& LocalAccounts() { return Host::Default().accounts(); }

std::string_view SessionStateName(SessionState state) {
  // Must follow the order of the enum's values, as the value is the index. The names are also
  // written to the file, so changing one beyond its letter case makes stored sessions fail to
  // parse.
  static constexpr std::array<std::string_view, 10> kNames = {
      "Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
      "Idle",   "Listen",    "Reset",        "Down",   "Init"};
  const auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

Result<SessionState> ParseSessionState(std::string_view text) {
  // Letter case is ignored. kInit must stay the last enumerator, or the loop misses those after
  // it.
  for (int i = 0; i <= static_cast<int>(SessionState::kInit); ++i) {
    if (EqualFold(text, SessionStateName(static_cast<SessionState>(i)))) {
      return static_cast<SessionState>(i);
    }
  }
  return Error(fmt::format("unknown session state '{}'", text), kErrorInvalidParameter);
}

}  // namespace q7::platform
