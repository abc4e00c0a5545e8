/*
 * Presents the Linux account files and login sessions as Windows-style users, local groups, SIDs
 * and result codes. An account or group call reads the files afresh, resolves the name against
 * that snapshot, checks that the entry may be touched, and then answers from it or runs one of the
 * shadow tools to change it. Managed is the gate for users and Changeable the one for groups; both
 * rest on the id ranges worked out once at construction. Passwords are hashed in this process and
 * handed to chpasswd ready-made. Sessions come from the Sessions object instead of the files.
 */
#include "platform/linux/accounts.h"

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "lib/base/bytes.h"
#include "platform/linux/run_tool.h"
#include "platform/posix/posix_host.h"
#include "platform/service_account.h"
#include "platform/sys_error.h"

namespace q7::platform::linux_host {
namespace {

// The id follows as the last part, so uid 1000 is "S-1-22-1-1000". LookupName parses the same form
// back.
constexpr std::string_view kUserSidPrefix = "S-1-22-1-";
constexpr std::string_view kGroupSidPrefix = "S-1-22-2-";
constexpr std::size_t kMaxLoginName = 32;
// In bytes, not characters; it limits the GECOS texts and passwords alike.
constexpr std::size_t kMaxText = 256;
constexpr std::size_t kGecosComment = 4;  // the fifth GECOS field ("other")
constexpr std::string_view kServicesStation = "Services";
constexpr std::string_view kNoLoginShell = "/usr/sbin/nologin";

// Shells that refuse an interactive login.
bool IsNoLoginShell(std::string_view shell) {
  // Whole paths are compared, so a nologin program at another path, or an empty shell field,
  // counts as a login shell. The elements are spelled as string_view so that the list has one
  // type.
  for (std::string_view s : {kNoLoginShell, std::string_view("/sbin/nologin"),
                             std::string_view("/bin/false"), std::string_view("/usr/bin/false")}) {
    if (shell == s) return true;
  }
  return false;
}

// Where the tools are, and the option each takes for the root folder.
struct ToolInfo {
  std::string_view name;
  std::string_view path;
  std::string_view root_option;
};
// Absolute paths keep PATH out of the choice of program. The names are the keys that Tool looks up
// and CodeOfExit judges by.
constexpr ToolInfo kTools[] = {
    {"useradd", "/usr/sbin/useradd", "--prefix"},   {"usermod", "/usr/sbin/usermod", "--prefix"},
    {"userdel", "/usr/sbin/userdel", "--prefix"},   {"groupadd", "/usr/sbin/groupadd", "--prefix"},
    {"groupdel", "/usr/sbin/groupdel", "--prefix"}, {"groupmod", "/usr/sbin/groupmod", "--prefix"},
    {"chpasswd", "/usr/sbin/chpasswd", "--root"},
};

// Decides whether CodeOfExit speaks of a group or a user; chpasswd falls on the user side.
bool IsGroupTool(std::string_view tool) { return tool.starts_with("group"); }

// The system result code of a tool's exit status (the shadow tools share their numbering).
int CodeOfExit(std::string_view tool, int status) {
  // The same status reads differently by tool: 9 from useradd is kErrorUserExists, 9 from groupadd
  // is kErrorGroupExists. A status not listed becomes a general failure.
  switch (status) {
    case 2:
    case 3: return kErrorInvalidParameter;
    case 4: return IsGroupTool(tool) ? kErrorGroupExists : kErrorUserExists;  // id not unique
    case 6: return IsGroupTool(tool) ? kErrorGroupNotFound : kErrorUserNotFound;
    case 8: return kErrorBusy;  // the user is logged in
    case 9: return IsGroupTool(tool) ? kErrorGroupExists : kErrorUserExists;
    default: return kErrorGenFailure;
  }
}

// Without a newline, find gives npos and substr takes the whole text.
std::string FirstLine(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters,
    // which would refuse any non-ASCII UTF-8 text.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Text that fits one GECOS field: no field or line separators.
Status CheckGecosText(std::string_view text, std::string_view what) {
  // A ':' would end the passwd field and a ',' would begin the next GECOS field; newlines fall
  // under the control characters.
  if (!IsValidUtf8(text) || HasControl(text) || text.size() > kMaxText ||
      text.find_first_of(":,") != std::string_view::npos) {
    return Error(fmt::format("the {} is not valid: at most {} bytes of text without ':', ',' or "
                             "control characters",
                             what, kMaxText),
                 kErrorInvalidParameter);
  }
  return {};
}

// Gives at least one element even for empty text, so a caller may read the first without a check.
// "Ann,,x" gives "Ann", "" and "x".
std::vector<std::string> GecosFields(std::string_view gecos) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = gecos.find(',');
    out.emplace_back(gecos.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    gecos.remove_prefix(comma + 1);
  }
}

// Trailing empty fields are dropped but the first always stays, so "Ann" followed by four empty
// fields becomes plain "Ann".
std::string JoinGecos(std::vector<std::string> fields) {
  while (fields.size() > 1 && fields.back().empty()) fields.pop_back();
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i];
  }
  return out;
}

// Replaces one field and keeps the others, adding empty ones up to the index if needed: "Ann" with
// index 4 and value "ops" becomes "Ann,,,,ops". An empty value at the end leaves no trailing
// commas.
std::string WithField(std::string_view gecos, std::size_t index, std::string_view value) {
  auto fields = GecosFields(gecos);
  if (fields.size() <= index) fields.resize(index + 1);
  fields[index] = std::string(value);
  return JoinGecos(std::move(fields));
}

// Days since 1 January 1970 in UTC, the unit in which shadow stores an expiry date.
long Today() {
  using namespace std::chrono;
  return static_cast<long>(duration_cast<days>(system_clock::now().time_since_epoch()).count());
}

// The hash part of a shadow password field: without the lock marks.
std::string_view HashOf(std::string_view field) {
  while (field.starts_with('!')) field.remove_prefix(1);
  // "!$6$..." gives "$6$...", while "!" and "!!" give an empty text, which Disabled and
  // CheckPassword tell apart from a real hash.
  return field;
}

Error NoSuchUser(std::string_view name) {
  return Error(fmt::format("the user name '{}' could not be found", name), kErrorUserNotFound);
}

// Splits "DOMAIN\name"; a bare name has an empty domain.
std::pair<std::string_view, std::string_view> Split(std::string_view qualified) {
  // The first backslash divides, and both parts are views into the caller's text, which has to
  // outlive them. "PC\ann" gives "PC" and "ann"; "\ann" has an empty domain, just like "ann".
  const auto slash = qualified.find('\\');
  if (slash == std::string_view::npos) return {{}, qualified};
  return {qualified.substr(0, slash), qualified.substr(slash + 1)};
}

// Differences are gathered over the full length, so the time taken does not tell how many leading
// characters agree. Only a difference in length ends it early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// crypt's working area: large, and it holds the hash, so it is wiped and freed together.
struct CryptArea {
  // make_unique zeroes the area, as crypt expects before its first use. The destructor body runs
  // before the member is freed, so the wipe still reaches live memory.
  CryptArea() : data(std::make_unique<crypt_data>()) {}
  ~CryptArea() { SecureZero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// A new hash of `password` with the library's preferred method and fresh salt.
Result<WipingString> HashPassword(std::string_view password) {
  // crypt reads a C string, so text after an embedded null would be ignored and "ab" would open an
  // account set with "ab", null, "cd".
  if (!IsValidUtf8(password) || password.find('\0') != std::string_view::npos ||
      password.size() > kMaxText) {
    return Error(fmt::format("the password is not valid text of at most {} bytes", kMaxText),
                 kErrorInvalidParameter);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null prefix and the zero count leave method and cost to the library; null random bytes
  // make it draw the salt from the system.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return LastSystemError("crypt_gensalt");
  }
  WipingString phrase(password.begin(), password.end());
  CryptArea area;
  // The copy supplies the terminating null that a string_view does not promise.
  const char* hash = crypt_rn(phrase.c_str(), setting, area.data.get(), sizeof(crypt_data));
  // Failure shows either as null or as a token that starts with '*', which no real hash does. The
  // result points into the working area, so it is copied out before the area is wiped.
  if (hash == nullptr || hash[0] == '*') return LastSystemError("crypt");
  return WipingString(hash);
}

}  // namespace

// For each limit a configured value wins, then the one in login.defs, then the default in
// IdRanges. A login.defs that cannot be opened is no error: the text stays empty and the later
// choices apply.
IdRanges ResolveRanges(const LinuxAccountsConfig& config) {
  IdRanges r;
  std::string defs;
  if (std::ifstream in(EtcFile(config.root, "login.defs")); in) {
    defs.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto value = [&](std::string_view key, const std::optional<std::uint32_t>& set,
                   std::uint32_t fallback) {
    if (set) return *set;
    if (auto v = LoginDefsValue(defs, key)) {
      try {
        // stoul throws on text that does not start with a number or is too large for it; the empty
        // handler then lets the fallback through.
        return static_cast<std::uint32_t>(std::stoul(*v));
      } catch (const std::exception&) {
      }
    }
    return fallback;
  };
  r.uid_min = value("UID_MIN", config.uid_min, r.uid_min);
  r.uid_max = value("UID_MAX", config.uid_max, r.uid_max);
  r.gid_min = value("GID_MIN", config.gid_min, r.gid_min);
  r.gid_max = value("GID_MAX", config.gid_max, r.gid_max);
  return r;
}

// Serves for users and groups. A leading '-' could be read as an option, "." and ".." are path
// names, and an all-digit name could be taken for an id: "1000" is refused, "7up" is accepted.
// Leaving out ':' and line ends also keeps the "name:hash" line of WriteHash unambiguous.
bool IsValidLoginName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLoginName || name.front() == '-' || name == "." ||
      name == "..") {
    return false;
  }
  bool digits_only = true;
  for (char c : name) {
    const bool digit = c >= '0' && c <= '9';
    const bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
    digits_only = digits_only && digit;
  }
  return !digits_only;
}

// The ranges are resolved from config_, not from the parameter, which has been moved from by then;
// so config_ must stay declared before ranges_. Later edits of login.defs do not reach this
// object.
LinuxAccounts::LinuxAccounts(LinuxAccountsConfig config, Sessions& sessions)
    : config_(std::move(config)), ranges_(ResolveRanges(config_)), sessions_(sessions) {}

// ---- helpers -------------------------------------------------------------------------------

Result<AccountFiles> LinuxAccounts::Read() const { return ReadAccountFiles(config_.root); }

// Both ends belong to the range.
bool LinuxAccounts::IsManagedUid(std::uint32_t uid) const {
  return uid >= ranges_.uid_min && uid <= ranges_.uid_max;
}

// The name alone is not enough: a uid inside the managed range makes it an ordinary account, and
// uid 0 is never accepted under this name.
bool LinuxAccounts::IsServiceAccount(const PasswdEntry& e) const {
  return e.name == kServiceAccountName && e.uid != 0 && e.uid < ranges_.uid_min;
}

// A configured name left empty means that there is no such account to protect.
bool LinuxAccounts::IsBuiltin(std::string_view name) const {
  return (!config_.administrator.empty() && EqualFold(name, config_.administrator)) ||
         (!config_.guest.empty() && EqualFold(name, config_.guest));
}

// Turns a caller's name into the passwd entry it may act on, or an error. The pointer leads into
// `files`, so the snapshot must outlive it. Callers go on with the entry's own name, not the text
// they were given, because the tools match the exact spelling.
Result<const PasswdEntry*> LinuxAccounts::Managed(const AccountFiles& files,
                                                  std::string_view qualified, Reach reach) const {
  auto [domain, name] = Split(qualified);
  // Only no domain, "." or this computer's name in any letter case is local. If the computer name
  // cannot be read, a name with another domain part is refused.
  if (!domain.empty() && domain != ".") {
    auto computer = posix::ComputerNameFrom({});
    if (!computer || !EqualFold(domain, *computer)) return NoSuchUser(qualified);
  }
  // The exact name first; otherwise the account whose name differs only in letter case.
  const PasswdEntry* e = files.User(name);
  if (e == nullptr) {
    // Where several names differ only in letter case, the first in file order is taken.
    for (const auto& p : files.passwd) {
      if (EqualFold(p.name, name)) {
        e = &p;
        break;
      }
    }
  }
  if (e == nullptr) return NoSuchUser(name);
  // With any other reach the service account drops to the range check below and, its uid being
  // under the range, is reported as not found. Delete, rename, full name and membership changes
  // rely on that.
  if (IsServiceAccount(*e) && reach == Reach::kManagedOrService) {
    // A password is set on it: with a login shell it would be a way in.
    if (!IsNoLoginShell(e->shell)) {
      return Error(fmt::format("the service account '{}' has the login shell '{}'; it is used "
                               "only as a system user whose shell is {}",
                               e->name, e->shell, kNoLoginShell),
                   kErrorAccessDenied);
    }
  } else if (!IsManagedUid(e->uid)) {
    // The code is the one for a missing user, so callers treat system accounts as absent;
    // ChangeMembership turns it into a missing member.
    return Error(fmt::format("the user name '{}' could not be found: '{}' (uid {}) is outside the "
                             "managed uid range {}-{} and is left alone",
                             name, e->name, e->uid, ranges_.uid_min, ranges_.uid_max),
                 kErrorUserNotFound);
  }
  // To the system, two names with one uid are the same user, so a change meant for one would also
  // touch the other. Comparing addresses keeps the entry from clashing with itself.
  for (const auto& p : files.passwd) {
    if (&p != e && p.uid == e->uid) {
      return Error(fmt::format("uid clash: '{}' shares uid {} with '{}'; not changed", e->name,
                               e->uid, p.name),
                   kErrorUserExists);
    }
  }
  return e;
}

const GroupEntry* LinuxAccounts::FindGroup(const AccountFiles& files,
                                           std::string_view qualified) const {
  // The domain part is dropped without a check here, unlike in Managed. An exact match wins over
  // one that differs in letter case.
  auto [domain, name] = Split(qualified);
  (void)domain;
  if (const GroupEntry* g = files.Group(name)) return g;
  for (const auto& g : files.group) {
    if (EqualFold(g.name, name)) return &g;
  }
  return nullptr;
}

Result<const GroupEntry*> LinuxAccounts::ExistingGroup(const AccountFiles& files,
                                                       std::string_view name) const {
  const GroupEntry* g = FindGroup(files, name);
  if (g == nullptr) {
    return Error(fmt::format("the local group '{}' could not be found", name), kErrorGroupNotFound);
  }
  return g;
}

// The two configured groups may be changed whatever their gid, since they often are system groups;
// others must lie in the managed gid range. DeleteGroup and RenameGroup turn the two away before
// they ask here.
Status LinuxAccounts::Changeable(const GroupEntry& g) const {
  if (g.name == config_.admins_group || g.name == config_.users_group) return {};
  if (g.gid >= ranges_.gid_min && g.gid <= ranges_.gid_max) return {};
  return Error(fmt::format("the group '{}' (gid {}) is a system group; not changed", g.name, g.gid),
               kErrorAccessDenied);
}

bool LinuxAccounts::Disabled(const AccountFiles& files, const PasswdEntry& e) const {
  const ShadowEntry* s = files.Shadow(e.name);
  // Without a shadow entry there is neither a date nor a lock to read, so the account counts as
  // enabled.
  if (s == nullptr) return false;
  // The expiry day itself already counts as expired.
  const bool expired = s->expire && *s->expire <= Today();
  const std::string_view field(s->password.data(), s->password.size());
  // A lock needs a hash behind the mark: "!$6$..." is locked, while a bare "!" only means that no
  // password was ever set.
  const bool locked = field.starts_with('!') && !HashOf(field).empty();
  return expired || locked;
}

// The two configured groups carry the well-known Windows SIDs instead of one built from their gid;
// LookupName depends on each group having just one SID.
std::string LinuxAccounts::GroupSid(const GroupEntry& g) const {
  if (g.name == config_.admins_group) return std::string(kSidBuiltinAdministrators);
  if (g.name == config_.users_group) return std::string(kSidBuiltinUsers);
  return std::string(kGroupSidPrefix) + std::to_string(g.gid);
}

std::vector<std::string> LinuxAccounts::ServiceAccountArgs() const {
  auto argv = Tool("useradd");
  // data() turns the constant into a plain pointer like the literals beside it, so that the list
  // has one element type; it works because the constant is a null-terminated literal.
  for (std::string_view a : {"--system", "--user-group", "--no-create-home", "--home-dir",
                             "/nonexistent", "--shell", kNoLoginShell.data()}) {
    argv.emplace_back(a);
  }
  // System ids below the managed ranges, whatever login.defs says.
  argv.emplace_back("--key");
  // With a managed range from 1000, the highest system uid is 999. IsServiceAccount asks for a uid
  // below the range, so this is also what makes the new account recognizable later.
  argv.push_back("SYS_UID_MAX=" + std::to_string(ranges_.uid_min - 1));
  argv.emplace_back("--key");
  argv.push_back("SYS_GID_MAX=" + std::to_string(ranges_.gid_min - 1));
  return argv;
}

// Gives the program and, with a root folder set, its root option; callers append the rest. A name
// not in kTools gives an empty list, which Run must not be handed because it reads the first
// element.
std::vector<std::string> LinuxAccounts::Tool(std::string_view name) const {
  for (const auto& t : kTools) {
    if (t.name != name) continue;
    std::vector<std::string> argv{std::string(t.path)};
    if (!config_.root.empty()) {
      argv.emplace_back(t.root_option);
      argv.push_back(config_.root.string());
    }
    return argv;
  }
  return {};
}

Status LinuxAccounts::Run(const std::vector<std::string>& argv, std::string_view input) const {
  // The bare name, "groupdel" from "/usr/sbin/groupdel", is what CodeOfExit uses to tell group
  // tools from user tools.
  const std::string tool = std::filesystem::path(argv.front()).filename().string();
  auto run = RunTool(argv, input);
  // A tool that did not run keeps the underlying error; one that ran and failed gets a code from
  // its exit status and the first line of its output.
  if (!run) return Wrapf(run.error(), "{} did not run: {}", tool, run.error());
  if (run->exit_status == 0) return {};
  return Error(fmt::format("{} failed with exit status {}: {}", tool, run->exit_status,
                           FirstLine(run->output)),
               CodeOfExit(tool, run->exit_status));
}

// The hash travels as input, not as an argument, because other users can see the arguments in the
// process list.
Status LinuxAccounts::WriteHash(std::string_view name, std::string_view hash) const {
  WipingString line(name.begin(), name.end());
  line += ':';
  line.append(hash.begin(), hash.end());
  line += '\n';
  auto argv = Tool("chpasswd");
  // Tells chpasswd that the value is already a hash and must be stored as it is.
  argv.emplace_back("-e");
  return Run(argv, std::string_view(line.data(), line.size()));
}

// ---- accounts ------------------------------------------------------------------------------

Result<UserEnumPage> LinuxAccounts::EnumUsers(std::uint32_t, std::uint32_t resume,
                                              std::size_t max_entries) {
  // The resume value is a position in the managed names in file order. The list is built anew for
  // each page, so accounts added or removed between two calls shift the positions.
  auto files = Read();
  if (!files) return files.error();
  std::vector<std::string> names;
  for (const auto& e : files->passwd) {
    if (IsManagedUid(e.uid)) names.push_back(e.name);
  }
  UserEnumPage page;
  // A position past the end gives an empty last page instead of an error.
  const std::size_t start = std::min<std::size_t>(resume, names.size());
  const std::size_t left = names.size() - start;
  // With 5 names, resume 2 and a limit of 2, the page holds the third and fourth: read is 2, total
  // is 3 (what was left from the start of the page), and resume becomes 4 with kErrorMoreData.
  const std::size_t take = max_entries == kMaxPreferredLength ? left : std::min(left, max_entries);
  page.names.assign(names.begin() + static_cast<std::ptrdiff_t>(start),
                    names.begin() + static_cast<std::ptrdiff_t>(start + take));
  page.read = static_cast<std::uint32_t>(take);
  page.total = static_cast<std::uint32_t>(left);
  if (take < left) {
    page.status = kErrorMoreData;
    page.resume = static_cast<std::uint32_t>(start + take);
  }
  return page;
}

Result<UserAccount> LinuxAccounts::GetUser(std::string_view name) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name, Reach::kManagedOrService);
  if (!e) return e.error();
  const PasswdEntry& p = **e;
  const auto gecos = GecosFields(p.gecos);
  UserAccount out;
  out.name = p.name;
  out.full_name = gecos[0];
  out.comment = gecos.size() > kGecosComment ? gecos[kGecosComment] : std::string();
  out.sid = std::string(kUserSidPrefix) + std::to_string(p.uid);
  out.flags = kUfNormalAccount | (Disabled(*files, p) ? kUfAccountDisable : 0);
  const GroupEntry* admins = files->Group(config_.admins_group);
  // The group file does not have to list users whose primary group this is, so the gid is compared
  // as well as the member list.
  const bool admin = admins != nullptr && (p.gid == admins->gid ||
                                           std::find(admins->members.begin(), admins->members.end(),
                                                     p.name) != admins->members.end());
  out.priv = admin ? kUserPrivAdmin : kUserPrivUser;
  const ShadowEntry* s = files->Shadow(p.name);
  const std::string_view field = s ? std::string_view(s->password.data(), s->password.size()) : "";
  // Lock marks are skipped, so a disabled account still reports its password. An empty field, "!"
  // and "*" all count as having none.
  out.has_password = HashOf(field).starts_with('$');
  return out;
}

Status LinuxAccounts::AddUser(const NewUser& user, std::string_view password,
                              std::uint32_t* bad_field) {
  // On a refusal the caller learns which field was at fault: 0 for the name, 1 for the password, 3
  // for the privilege and 4 for either text. Failing to read the account files leaves the value
  // alone.
  auto refuse = [&](Error e, std::uint32_t field) -> Status {
    if (bad_field != nullptr) *bad_field = field;
    return e;
  };
  if (!IsValidLoginName(user.name)) {
    return refuse(Error(fmt::format("the user name '{}' is not a valid login name", user.name),
                        kErrorBadUsername),
                  0);
  }
  if (auto st = CheckGecosText(user.full_name, "full name"); !st) return refuse(st.error(), 4);
  if (auto st = CheckGecosText(user.comment, "comment"); !st) return refuse(st.error(), 4);
  if (user.priv > kUserPrivAdmin) {
    return refuse(
        Error(fmt::format("unknown privilege level {}", user.priv), kErrorInvalidParameter), 3);
  }
  // Hashed before anything changes: a password that cannot be taken leaves no account.
  std::optional<WipingString> hash;
  if (!password.empty()) {
    auto made = HashPassword(password);
    if (!made) return refuse(made.error(), 1);
    hash = std::move(*made);
  }
  auto files = Read();
  if (!files) return files.error();
  // Covers system accounts too and ignores letter case, because Managed finds names that way:
  // beside "ann", a new "Ann" would make lookups ambiguous.
  for (const auto& p : files->passwd) {
    if (EqualFold(p.name, user.name)) {
      return refuse(Error(fmt::format("the account '{}' already exists{}", p.name,
                                      IsManagedUid(p.uid) ? "" : " (a system account)"),
                          kErrorUserExists),
                    0);
    }
  }
  const bool service = user.name == kServiceAccountName;
  auto argv = service ? ServiceAccountArgs() : Tool("useradd");
  if (!service) {
    // An ordinary user gets the users group both as primary and as a listed group, so
    // GetUserLocalGroups shows it even without kLgIncludeIndirect. A level that is neither of the
    // two adds no group beyond the primary one.
    const std::string& join = user.priv == kUserPrivAdmin  ? config_.admins_group
                              : user.priv == kUserPrivUser ? config_.users_group
                                                           : std::string();
    for (std::string_view a : {"--no-user-group", "--gid"}) argv.emplace_back(a);
    argv.push_back(config_.users_group);
    if (!join.empty()) {
      argv.emplace_back("--groups");
      argv.push_back(join);
    }
    argv.emplace_back("--key");
    // Overrides login.defs, so that the new uid lands in the range that IsManagedUid accepts and
    // later calls can find the account.
    argv.push_back("UID_MIN=" + std::to_string(ranges_.uid_min));
    argv.emplace_back("--key");
    argv.push_back("UID_MAX=" + std::to_string(ranges_.uid_max));
    argv.emplace_back("--create-home");
  }
  argv.emplace_back("--comment");
  // The full name holds no comma after the check above, so it is a one-field GECOS text: "Ann Lee"
  // with the comment "ops" becomes "Ann Lee,,,,ops".
  argv.push_back(WithField(user.full_name, kGecosComment, user.comment));
  argv.emplace_back("--");
  argv.push_back(user.name);
  if (auto st = Run(argv); !st) {
    if (bad_field != nullptr) *bad_field = 0;
    return st;
  }
  // Without a password the account stays as useradd made it, and CheckPassword refuses every
  // password for it.
  if (!hash) return {};
  if (auto st = WriteHash(user.name, std::string_view(hash->data(), hash->size())); !st) {
    // No account is left without the password it was made with.
    auto undo = Tool("userdel");
    if (!service) undo.emplace_back("--remove");  // the service account has no home folder
    undo.emplace_back("--");
    undo.push_back(user.name);
    if (bad_field != nullptr) *bad_field = 1;
    // Both outcomes wrap the chpasswd error, the cause the caller needs; a failed removal is added
    // to the text so that the leftover account is not overlooked.
    if (auto u = Run(undo); !u) {
      return Wrapf(st.error(), "{}; removing the new account '{}' again failed too: {}", st.error(),
                   user.name, u.error());
    }
    return Wrapf(st.error(), "{}; the new account '{}' was removed again", st.error(), user.name);
  }
  return {};
}

Status LinuxAccounts::DeleteUser(std::string_view name) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name);
  if (!e) return e.error();
  // Tested on the name found in the file, so another letter case or a domain prefix does not get
  // past it.
  if (IsBuiltin((*e)->name)) {
    return Error(fmt::format("the built-in account '{}' cannot be deleted", (*e)->name),
                 kErrorSpecialAccount);
  }
  // The home folder stays, as the system's own removal of an account leaves the profile.
  auto argv = Tool("userdel");
  // Names read from the passwd file have not been through IsValidLoginName, so the marker keeps
  // one that starts with '-' from being read as an option.
  argv.emplace_back("--");
  argv.push_back((*e)->name);
  return Run(argv);
}

// Only the login name changes. The uid stays, and with it the SID that GetUser and LookupSid build
// from it.
Status LinuxAccounts::RenameUser(std::string_view name, std::string_view new_name) {
  if (!IsValidLoginName(new_name)) {
    return Error(fmt::format("the user name '{}' is not a valid login name", new_name),
                 kErrorBadUsername);
  }
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name);
  if (!e) return e.error();
  const PasswdEntry& self = **e;
  if (IsBuiltin(self.name)) {
    return Error(fmt::format("the built-in account '{}' cannot be renamed", self.name),
                 kErrorSpecialAccount);
  }
  for (const auto& p : files->passwd) {
    // The account itself is left out of the comparison, which allows a change of letter case
    // alone, such as "ann" to "Ann".
    if (&p != &self && EqualFold(p.name, new_name)) {
      return Error(fmt::format("the account '{}' already exists{}", p.name,
                               IsManagedUid(p.uid) ? "" : " (a system account)"),
                   kErrorUserExists);
    }
  }
  if (self.name == new_name) return {};
  auto argv = Tool("usermod");
  argv.emplace_back("--login");
  argv.emplace_back(new_name);
  argv.emplace_back("--");
  argv.push_back(self.name);
  return Run(argv);
}

// Acts on the disable bit only; other bits in flags have no effect. An account already in the
// wanted state is left untouched and no tool runs.
Status LinuxAccounts::SetUserFlags(std::string_view name, std::uint32_t flags) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name, Reach::kManagedOrService);
  if (!e) return e.error();
  const bool disable = (flags & kUfAccountDisable) != 0;
  if (Disabled(*files, **e) == disable) return {};
  auto argv = Tool("usermod");
  if (disable) {
    // The lock stops only password logins, while a past expiry date closes the account to other
    // ways in. Day 1 is 2 January 1970. On an account without a password the date alone makes
    // Disabled true, as a bare mark does not count as a lock.
    for (std::string_view a : {"--lock", "--expiredate", "1"}) argv.emplace_back(a);
  } else {
    // An empty date removes the expiry.
    for (std::string_view a : {"--unlock", "--expiredate", ""}) argv.emplace_back(a);
  }
  argv.emplace_back("--");
  argv.push_back((*e)->name);
  return Run(argv);
}

Status LinuxAccounts::SetFullName(std::string_view name, std::string_view full_name) {
  if (auto st = CheckGecosText(full_name, "full name"); !st) return st.error();
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name);
  if (!e) return e.error();
  // Only the first field changes, so the comment that AddUser stored in the fifth survives.
  const std::string gecos = WithField((*e)->gecos, 0, full_name);
  // Compared after rejoining: a stored "Ann,,," set to "Ann" still differs, and usermod runs once
  // to shorten it.
  if (gecos == (*e)->gecos) return {};
  auto argv = Tool("usermod");
  argv.emplace_back("--comment");
  argv.push_back(gecos);
  argv.emplace_back("--");
  argv.push_back((*e)->name);
  return Run(argv);
}

// The name is settled before the costly hashing. The hash is made here, so the plain password
// never reaches a tool.
Status LinuxAccounts::SetPassword(std::string_view name, std::string_view password) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name, Reach::kManagedOrService);
  if (!e) return e.error();
  auto hash = HashPassword(password);
  if (!hash) return hash.error();
  return WriteHash((*e)->name, std::string_view(hash->data(), hash->size()));
}

// Tells only whether the password matches. Lock marks are skipped, so the right password of a
// disabled account still gives true; the disabled state is in the flags from GetUser. A wrong
// password is false, an unknown name an error.
Result<bool> LinuxAccounts::CheckPassword(std::string_view name, std::string_view password) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name, Reach::kManagedOrService);
  if (!e) return e.error();
  const ShadowEntry* s = files->Shadow((*e)->name);
  const std::string_view field = s ? std::string_view(s->password.data(), s->password.size()) : "";
  // An empty field is an account without a password, which only the empty one opens. "!"
  // alone (made without a password), "*" and the like: no password opens it.
  if (field.empty()) return password.empty();
  const std::string_view hash = HashOf(field);
  if (!hash.starts_with('$')) return false;
  WipingString phrase(password.begin(), password.end());
  // The stored hash doubles as the setting: crypt takes method, cost and salt from its start and,
  // for the right password, produces the whole string again.
  WipingString setting(hash.begin(), hash.end());
  CryptArea area;
  const char* got = crypt_rn(phrase.c_str(), setting.c_str(), area.data.get(), sizeof(crypt_data));
  if (got == nullptr || got[0] == '*') return false;
  return ConstantTimeEqual(got, hash);
}

// ---- groups --------------------------------------------------------------------------------

Result<std::vector<std::string>> LinuxAccounts::GetUserLocalGroups(std::string_view name,
                                                                   std::uint32_t flags) {
  auto files = Read();
  if (!files) return files.error();
  auto e = Managed(*files, name);
  if (!e) return e.error();
  std::vector<std::string> out;
  for (const auto& g : files->group) {
    const bool member =
        std::find(g.members.begin(), g.members.end(), (*e)->name) != g.members.end();
    // The group file need not list the user under the primary group, so that group counts only
    // when indirect membership is asked for. A group that matches both ways is still added once.
    const bool primary = (flags & kLgIncludeIndirect) != 0 && g.gid == (*e)->gid;
    if (member || primary) out.push_back(g.name);
  }
  return out;
}

// Includes system groups. Members are those listed in the group file, written as "COMPUTER\name";
// users who have the group only as their primary one do not appear.
Result<std::vector<LocalGroup>> LinuxAccounts::ListGroups() {
  auto files = Read();
  if (!files) return files.error();
  auto computer = ComputerName();
  if (!computer) return computer.error();
  std::vector<LocalGroup> out;
  for (const auto& g : files->group) {
    LocalGroup l{g.name, GroupSid(g), "", {}};
    for (const auto& m : g.members) l.members.push_back(*computer + "\\" + m);
    out.push_back(std::move(l));
  }
  return out;
}

Result<LocalGroup> LinuxAccounts::GetGroup(std::string_view name) {
  auto all = ListGroups();
  if (!all) return all.error();
  auto [domain, bare] = Split(name);
  (void)domain;
  // A full pass for the exact name comes first, so with "Staff" listed before "staff", asking for
  // "staff" gives the second.
  for (auto& g : *all) {
    if (g.name == bare) return std::move(g);
  }
  for (auto& g : *all) {
    if (EqualFold(g.name, bare)) return std::move(g);
  }
  return Error(fmt::format("the local group '{}' could not be found", name), kErrorGroupNotFound);
}

Status LinuxAccounts::AddGroup(std::string_view name, std::string_view) {
  // A group has no comment on this system: the comment is not kept.
  if (!IsValidLoginName(name)) {
    return Error(fmt::format("the group name '{}' is not valid", name), kErrorBadUsername);
  }
  auto files = Read();
  if (!files) return files.error();
  if (FindGroup(*files, name) != nullptr) {
    return Error(fmt::format("the local group '{}' already exists", name), kErrorAliasExists);
  }
  auto argv = Tool("groupadd");
  argv.emplace_back("--key");
  // Keeps the new gid inside the range that Changeable accepts, so the group can be changed and
  // deleted later.
  argv.push_back("GID_MIN=" + std::to_string(ranges_.gid_min));
  argv.emplace_back("--key");
  argv.push_back("GID_MAX=" + std::to_string(ranges_.gid_max));
  argv.emplace_back("--");
  argv.emplace_back(name);
  return Run(argv);
}

Status LinuxAccounts::DeleteGroup(std::string_view name) {
  auto files = Read();
  if (!files) return files.error();
  auto found = ExistingGroup(*files, name);
  if (!found) return found.error();
  const GroupEntry* g = *found;
  // Has to come before Changeable, which would let these two through.
  if (g->name == config_.admins_group || g->name == config_.users_group) {
    return Error(fmt::format("the built-in group '{}' cannot be deleted", g->name),
                 kErrorSpecialGroup);
  }
  if (auto st = Changeable(*g); !st) return st;
  auto argv = Tool("groupdel");
  argv.emplace_back("--");
  argv.push_back(g->name);
  return Run(argv);
}

Status LinuxAccounts::RenameGroup(std::string_view name, std::string_view new_name) {
  if (!IsValidLoginName(new_name)) {
    return Error(fmt::format("the group name '{}' is not valid", new_name), kErrorBadUsername);
  }
  auto files = Read();
  if (!files) return files.error();
  auto found = ExistingGroup(*files, name);
  if (!found) return found.error();
  const GroupEntry* g = *found;
  if (g->name == config_.admins_group || g->name == config_.users_group) {
    return Error(fmt::format("the configured group '{}' cannot be renamed", g->name),
                 kErrorSpecialGroup);
  }
  if (auto st = Changeable(*g); !st) return st;
  const GroupEntry* other = FindGroup(*files, new_name);
  // The same entry may come back when only the letter case changes, and that rename is allowed.
  if (other != nullptr && other != g) {
    return Error(fmt::format("the local group '{}' already exists", new_name), kErrorAliasExists);
  }
  auto argv = Tool("groupmod");
  argv.emplace_back("--new-name");
  argv.emplace_back(new_name);
  argv.emplace_back("--");
  argv.push_back(g->name);
  return Run(argv);
}

Status LinuxAccounts::AddGroupMember(std::string_view group, std::string_view member) {
  return ChangeMembership(group, member, /*add=*/true);
}

Status LinuxAccounts::DeleteGroupMember(std::string_view group, std::string_view member) {
  return ChangeMembership(group, member, /*add=*/false);
}

Status LinuxAccounts::ChangeMembership(std::string_view group, std::string_view member, bool add) {
  auto files = Read();
  if (!files) return files.error();
  auto found = ExistingGroup(*files, group);
  if (!found) return found.error();
  const GroupEntry* g = *found;
  if (auto st = Changeable(*g); !st) return st;
  auto e = Managed(*files, member);
  if (!e) {
    // Only a missing user is reworded as a missing member; other refusals, such as a uid clash,
    // pass through unchanged.
    if (e.error().Code() != kErrorUserNotFound) return e.error();
    return Error(fmt::format("the member '{}' does not exist", member), kErrorNoSuchMember);
  }
  // Looks at the member list alone: a user who has the group only as primary can still be added,
  // but not removed.
  const bool is_member =
      std::find(g->members.begin(), g->members.end(), (*e)->name) != g->members.end();
  if (add && is_member) {
    return Error(fmt::format("'{}' is already a member of '{}'", member, g->name),
                 kErrorMemberInAlias);
  }
  if (!add && !is_member) {
    return Error(fmt::format("'{}' is not a member of '{}'", member, g->name),
                 kErrorMemberNotInAlias);
  }
  auto argv = Tool("usermod");
  // Without --append, usermod would replace the user's whole list of extra groups with this one.
  argv.emplace_back(add ? "--append" : "--remove");
  argv.emplace_back("--groups");
  argv.push_back(g->name);
  argv.emplace_back("--");
  argv.push_back((*e)->name);
  return Run(argv);
}

Result<std::string> LinuxAccounts::LookupSid(std::string_view name) {
  auto files = Read();
  if (!files) return files.error();
  // Users come before groups, so a name that is both, like the service account and its own group,
  // gives the user's SID. Any refusal from Managed falls through to the groups.
  if (auto e = Managed(*files, name, Reach::kManagedOrService)) {
    return std::string(kUserSidPrefix) + std::to_string((*e)->uid);
  }
  if (const GroupEntry* g = FindGroup(*files, name)) return GroupSid(*g);
  return Error(fmt::format("no account is named '{}'", name), kErrorNoneMapped);
}

Result<std::string> LinuxAccounts::LookupName(std::string_view sid) {
  auto files = Read();
  if (!files) return files.error();
  // The well-known SIDs have a name only while the configured group exists in the file.
  if (sid == kSidBuiltinAdministrators && files->Group(config_.admins_group)) {
    return config_.admins_group;
  }
  if (sid == kSidBuiltinUsers && files->Group(config_.users_group)) return config_.users_group;
  auto id = [&](std::string_view prefix) -> std::optional<std::uint32_t> {
    if (!sid.starts_with(prefix)) return std::nullopt;
    try {
      std::size_t used = 0;
      const std::string digits(sid.substr(prefix.size()));
      const unsigned long v = std::stoul(digits, &used);
      // The rest of the SID must be one whole 32-bit number: "1000-7" stops after 1000 and is
      // refused, as is anything above UINT32_MAX.
      if (used != digits.size() || v > UINT32_MAX) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (auto uid = id(kUserSidPrefix)) {
    for (const auto& p : files->passwd) {
      if (p.uid != *uid) continue;
      // Shows the same accounts that Managed would let LookupSid name; other system accounts stay
      // unmapped.
      if (IsManagedUid(*uid) || (IsServiceAccount(p) && IsNoLoginShell(p.shell))) return p.name;
    }
  }
  if (auto gid = id(kGroupSidPrefix)) {
    // Building the SID again refuses second spellings: an administrators group with gid 27 does
    // not answer to "S-1-22-2-27", nor a group with gid 7 to "S-1-22-2-007".
    if (const GroupEntry* g = files->GroupById(*gid); g && GroupSid(*g) == sid) return g->name;
  }
  return Error(fmt::format("no account has the SID '{}'", sid), kErrorNoneMapped);
}

// ---- sessions ------------------------------------------------------------------------------

Result<std::vector<Session>> LinuxAccounts::EnumSessions() {
  auto listed = sessions_.List();
  if (!listed) return listed.error();
  // Session 0 is made up here to match Windows and has no login behind it, so the two calls below
  // treat it apart. Logins whose id does not convert to a number are left out.
  std::vector<Session> out{{0, std::string(kServicesStation), SessionState::kDisconnected, ""}};
  for (const auto& s : *listed) {
    if (auto n = SessionNumber(s.id)) {
      out.push_back({*n, s.seat, SessionState::kActive, s.user});
    }
  }
  return out;
}

Result<std::string> LinuxAccounts::QuerySessionUser(std::uint32_t id) {
  // The services session has no user, which is an empty name and not an error.
  if (id == 0) return std::string();
  auto listed = sessions_.List();
  if (!listed) return listed.error();
  const std::string wanted = SessionIdOfNumber(id);
  for (const auto& s : *listed) {
    if (s.id == wanted) return s.user;
  }
  return Error(fmt::format("no session {}", wanted), kErrorNotFound);
}

Status LinuxAccounts::LogoffSession(std::uint32_t id) {
  if (id == 0) return Error("the services session cannot be signed off", kErrorInvalidParameter);
  auto listed = sessions_.List();
  if (!listed) return listed.error();
  const std::string wanted = SessionIdOfNumber(id);
  for (const auto& s : *listed) {
    if (s.id != wanted) continue;
    // Judged by the session's uid, so logins of root and of system accounts are not ended from
    // here.
    if (!IsManagedUid(s.uid)) {
      return Error(fmt::format("session {} belongs to '{}' (uid {}), outside the managed "
                               "uid range; not ended",
                               wanted, s.user, s.uid),
                   kErrorAccessDenied);
    }
    return sessions_.Terminate(wanted);
  }
  return Error(fmt::format("no session {}", wanted), kErrorNotFound);
}

Result<std::uint32_t> LinuxAccounts::StartSession(std::string_view, std::string_view,
                                                  SessionState) {
  return Error(
      "a session cannot be started through the account functions on a real machine: "
      "users sign in through the login manager",
      kErrorNotSupported);
}

// The machine's host name (the default host's ComputerName asks this area, so it must not
// ask back).
Result<std::string> LinuxAccounts::ComputerName() { return posix::ComputerNameFrom({}); }

}  // namespace q7::platform::linux_host
