// LinuxAccounts on a scratch tree: the shadow tools run for real with the tree as their root,
// and every check reads the tree's own files. The fixture proves the machine's own account
// files are byte-for-byte the same afterwards.
#include "platform/linux/accounts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "lib/user/platform/platform.h"
#include "platform/service_account.h"
#include "platform/testing/temp_host_root.h"

namespace q7::platform::linux_host {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they stand, so comparisons are exact. A file that cannot be opened gives "",
// the same as an empty one, so callers that need the file to exist must check for that themselves.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first, which a name such as "default/useradd" needs on a new
// tree, and replaces the whole content of an existing file.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The line of `file` that starts with "<name>:", or "" when there is none.
std::string Line(const fs::path& file, std::string_view name) {
  std::istringstream in(ReadAll(file));
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the prefix, so "alice" does not match the line "alice.l:x:...". The
    // tests rely on this to see that an old name is gone after a rename.
    if (line.starts_with(std::string(name) + ":")) return line;
  }
  return "";
}

// Fields count from 0: in "sudo:x:27:carol" index 2 is "27" and index 3 is "carol". An empty last
// field, as in "users:x:100:", and an empty line both give "". The index must lie within the line,
// because past its end the loop stops and the last field read is returned.
std::string Field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string f;
  for (int i = 0; i <= index && std::getline(in, f, ':'); ++i) {
  }
  return f;
}

// SHA-256 as 32 raw bytes, not hex. They may include zero bytes, so the string is built with an
// explicit length. A file that cannot be read has the digest of empty input, so one that is absent
// both before and after compares equal.
std::string Digest(const fs::path& p) {
  const std::string data = ReadAll(p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The logger and the user functions read the process's default host: the whole program runs on
// a temporary simulated one, while each test makes the Linux host's parts on its scratch tree.
class DefaultHost final : public ::testing::Environment {
 public:
  // The host is made here and not in a constructor, because the environment object itself is
  // created during static initialisation, before the test program's main function runs.
  void SetUp() override { host_.emplace("linux_host_tests"); }
  void TearDown() override { host_.reset(); }

 private:
  std::optional<platform::testing::TempHostRoot> host_;
};
// GoogleTest takes ownership of the environment and deletes it, so this pointer must not be
// deleted. The variable exists to make the registration happen during static initialisation.
[[maybe_unused]] ::testing::Environment* const kDefaultHost =
    ::testing::AddGlobalTestEnvironment(new DefaultHost);

// A session source for tests that expect no sign-out: the list is empty, and a request to end a
// session comes back as an error instead of passing unnoticed.
class NoSessions final : public Sessions {
 public:
  Result<std::vector<LoginSession>> List() override { return std::vector<LoginSession>{}; }
  Status Terminate(const std::string&) override { return Error("unexpected"); }
};

// The machine's files that a tool run with the wrong root would change.
const char* const kMachineFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};

// Builds a fresh account tree for each test and makes the object under test on it. The digests in
// before_ do two jobs: they hold the state of the machine's own files, and by being empty they
// tell TearDown that SetUp skipped the test.
class LinuxAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before anything is recorded or written. GoogleTest still runs TearDown after
    // a skip, and there before_ is empty.
    if (::geteuid() != 0) GTEST_SKIP() << "the shadow tools change account files only as root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/usermod", "/usr/sbin/chpasswd"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Taken before any tool runs, so the comparison in TearDown covers the whole test.
    for (const char* f : kMachineFiles) before_.push_back(Digest(f));
    // The process id keeps test programs running at the same time apart. A tree left by an earlier
    // process with the same id is removed before the new one is written.
    root_ = fs::temp_directory_path() / ("q7_linux_accounts_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Each entry serves a case. svc (500) lies below the range that starts at 1000, carol holds
    // its first uid, dup1 and dup2 share uid 1500, and guest has the configured guest name. Gid
    // 100 makes users the primary group of carol, although the group file does not list her there.
    Write(Etc("passwd"),
          "root:x:0:0:root:/root:/bin/bash\n"
          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "svc:x:500:500:a service below the range:/var/lib/svc:/usr/sbin/nologin\n"
          "carol:x:1000:100:Carol Admin,,,:/home/carol:/bin/bash\n"
          "dup1:x:1500:100::/home/dup1:/bin/sh\n"
          "dup2:x:1500:100::/home/dup2:/bin/sh\n"
          "guest:x:1600:100:Guest:/home/guest:/bin/sh\n");
    // Every account starts with "*" or "!" in the password field, values that no password hashes
    // to, so a usable password in a test comes from the test itself.
    Write(Etc("shadow"),
          "root:*:19000:0:99999:7:::\n"
          "daemon:*:19000:0:99999:7:::\n"
          "svc:!:19000:0:99999:7:::\n"
          "carol:!:19000:0:99999:7:::\n"
          "dup1:!:19000:0:99999:7:::\n"
          "dup2:!:19000:0:99999:7:::\n"
          "guest:!:19000:0:99999:7:::\n");
    // sudo and users carry the default names of the configuration. The shadow group (42) is below
    // the gid range and staff (2000) is inside it. A group named svc exists beside the account
    // svc, so looking up that name can find the group.
    Write(Etc("group"),
          "root:x:0:\nshadow:x:42:\nsudo:x:27:carol\nusers:x:100:\nsvc:x:500:\n"
          "staff:x:2000:\n");
    // Must agree with the group file: carol is a member of sudo in both, and the tests later check
    // that a membership change reaches both.
    Write(Etc("gshadow"), "root:*::\nshadow:*::\nsudo:*::carol\nusers:*::\nsvc:!::\nstaff:!::\n");
    // config_ leaves the ranges unset, so they are resolved from this file. It has to be written
    // before accounts_ is constructed below.
    Write(Etc("login.defs"),
          "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\nENCRYPT_METHOD YESCRYPT\n");
    Write(Etc("default/useradd"), "SHELL=/bin/sh\n");
    fs::create_directories(Etc("skel"));
    // The parent of the new home folders, such as home/alice.
    fs::create_directories(root_ / "home");
    fs::permissions(Etc("shadow"), fs::perms::owner_read | fs::perms::owner_write);
    // The configuration is passed by value and fixed at construction, so the root must be set
    // first. Tests can still copy config_ to make another object on the same tree.
    config_.root = root_;
    accounts_.emplace(config_, sessions_);
  }

  void TearDown() override {
    // Empty when SetUp skipped: there is no tree to remove and nothing to compare.
    if (before_.empty()) return;
    accounts_.reset();
    fs::remove_all(root_);
    for (std::size_t i = 0; i < before_.size(); ++i) {
      // The digests are raw bytes and unreadable in a failure, so the message names the file.
      EXPECT_EQ(Digest(kMachineFiles[i]), before_[i]) << kMachineFiles[i] << " changed";
    }
  }

  // `name` must be relative. Appending an absolute path with the / operator discards what stands
  // before it, and the result would then point at the machine's own files.
  fs::path Etc(std::string_view name) const { return root_ / "etc" / name; }
  // The scratch tree's four account files, whole.
  std::string Snapshot() const {
    // The order is fixed, so two snapshots are equal exactly when the joined bytes are. Metadata
    // such as file mode or owner is not part of it.
    return ReadAll(Etc("passwd")) + ReadAll(Etc("shadow")) + ReadAll(Etc("group")) +
           ReadAll(Etc("gshadow"));
  }
  // The member list as the file holds it, comma-separated and in file order. A group without
  // members and a group that does not exist both give "".
  std::string Members(std::string_view group) const { return Field(Line(Etc("group"), group), 3); }
  // Gives the service account the login shell `shell` by hand, as an administrator might.
  void SetServiceShell(std::string_view shell) {
    // The service account must already exist. Without its line the search text would be empty,
    // match at offset 0, and the shell would be inserted at the start of the file.
    std::string passwd = ReadAll(Etc("passwd"));
    const std::string line = Line(Etc("passwd"), kServiceAccountName);
    const auto at = passwd.find(line);
    // Keeps everything up to and including the last colon and replaces what follows, since the
    // shell is the last field of a passwd line.
    passwd.replace(at, line.size(), line.substr(0, line.rfind(':') + 1) + std::string(shell));
    Write(Etc("passwd"), passwd);
  }

  fs::path root_;
  LinuxAccountsConfig config_;
  NoSessions sessions_;
  std::optional<LinuxAccounts> accounts_;
  std::vector<std::string> before_;
};

TEST_F(LinuxAccountsTest, ARenamedLockedRegroupedAccountThroughTheUserInterface) {
  // Works on the same accounts object, so each change made through the user interface can be
  // checked in the tree's files and through accounts_ directly.
  user_platform::UserPlatform platform(*accounts_);
  EXPECT_EQ(platform.AdminsGroupName(), "sudo");
  EXPECT_EQ(platform.UsersGroupName(), "users");

  user::context::UserCtx alice;
  alice.Username = "alice";
  alice.DisplayName = "Alice Liddell";
  alice.Privilege = "general";
  ASSERT_TRUE(platform.Create(alice, "")) << "create";
  const std::string line = Line(Etc("passwd"), "alice");
  ASSERT_FALSE(line.empty());
  // Four commas separate the five GECOS parts: the full name is the first, three are empty, and
  // the comment is the fifth.
  EXPECT_EQ(Field(line, 4), "Alice Liddell,,,,Velmora Q7 Identity Agent service account");
  const int uid = std::stoi(Field(line, 2));
  EXPECT_GE(uid, 1000);
  EXPECT_NE(uid, 1000);  // carol's
  EXPECT_TRUE(fs::is_directory(root_ / "home" / "alice"));
  EXPECT_EQ(Members("users"), "alice");
  EXPECT_EQ(*platform.GetDisplayName("alice"), "Alice Liddell");
  EXPECT_EQ(*accounts_->LookupSid("alice"), "S-1-22-1-" + std::to_string(uid));
  EXPECT_EQ(*accounts_->LookupName("S-1-22-1-" + std::to_string(uid)), "alice");

  ASSERT_TRUE(platform.SetPrivilege("alice", "administrator"));
  // The new member is appended after carol, and the next check shows that alice has left users:
  // changing the privilege moves the account between the two groups.
  EXPECT_EQ(Members("sudo"), "carol,alice");
  EXPECT_EQ(Members("users"), "");
  EXPECT_EQ(Field(Line(Etc("gshadow"), "sudo"), 3), "carol,alice");
  EXPECT_TRUE(*platform.IsUserInAdminGroup("alice"));

  // Renamed: same uid, same home folder.
  ASSERT_TRUE(platform.Rename("alice", "alice.l"));
  EXPECT_EQ(Line(Etc("passwd"), "alice"), "");
  const std::string renamed = Line(Etc("passwd"), "alice.l");
  EXPECT_EQ(Field(renamed, 2), std::to_string(uid));
  EXPECT_EQ(Field(renamed, 5), "/home/alice");
  EXPECT_TRUE(fs::is_directory(root_ / "home" / "alice"));
  // The group file lists members by name, so the rename has to reach it too, or the membership
  // would be lost.
  EXPECT_EQ(Members("sudo"), "carol,alice.l");

  ASSERT_TRUE(platform.SetEnabled("alice.l", false));
  // Field 7 is the expiry date in days since 1 January 1970. Day 1 is long past, so the account
  // counts as expired; enabling empties the field again.
  EXPECT_EQ(Field(Line(Etc("shadow"), "alice.l"), 7), "1");
  EXPECT_FALSE(*platform.GetEnabled("alice.l"));
  ASSERT_TRUE(platform.SetEnabled("alice.l", true));
  EXPECT_EQ(Field(Line(Etc("shadow"), "alice.l"), 7), "");
  EXPECT_TRUE(*platform.GetEnabled("alice.l"));

  // The context must carry the new login name to find the account. Its Privilege is still
  // "general" from the creation above, which is why Modify moves the account from sudo back to
  // users.
  alice.Username = "alice.l";
  alice.DisplayName = "Alice L";
  alice.UserStatus = "Disabled";
  ASSERT_TRUE(platform.Modify(alice));  // general again, renamed, disabled
  EXPECT_EQ(Members("sudo"), "carol");
  EXPECT_EQ(Members("users"), "alice.l");
  EXPECT_EQ(Field(Line(Etc("passwd"), "alice.l"), 4),
            "Alice L,,,,Velmora Q7 Identity Agent service account");
  EXPECT_FALSE(*platform.GetEnabled("alice.l"));

  ASSERT_TRUE(platform.Remove(alice));
  // Removal must clear the passwd line, the shadow line and the group membership, each checked
  // here on its own.
  EXPECT_EQ(Line(Etc("passwd"), "alice.l"), "");
  EXPECT_EQ(Line(Etc("shadow"), "alice.l"), "");
  EXPECT_EQ(Members("users"), "");
  EXPECT_FALSE(*platform.IsExists("alice.l"));
}

TEST_F(LinuxAccountsTest, PasswordsAreHashedAndChecked) {
  NewUser u;
  u.name = "bob";
  ASSERT_TRUE(accounts_->AddUser(u, "first pass"));
  // Field 1 of the shadow line. A leading "$" shows a hash in crypt format that is not locked, as
  // a lock would put "!" in front.
  const std::string hash = Field(Line(Etc("shadow"), "bob"), 1);
  EXPECT_TRUE(hash.starts_with("$")) << hash;
  EXPECT_EQ(ReadAll(Etc("shadow")).find("first pass"), std::string::npos);
  EXPECT_TRUE(*accounts_->CheckPassword("bob", "first pass"));
  EXPECT_FALSE(*accounts_->CheckPassword("bob", "first pas"));
  EXPECT_TRUE(accounts_->GetUser("bob")->has_password);

  ASSERT_TRUE(accounts_->SetPassword("bob", "second"));
  EXPECT_FALSE(*accounts_->CheckPassword("bob", "first pass"));
  // The account is stored as "bob": names match in any letter case, passwords do not.
  EXPECT_TRUE(*accounts_->CheckPassword("Bob", "second"));

  // Disabling locks the hash; enabling gives the same password back.
  ASSERT_TRUE(accounts_->SetUserFlags("bob", kUfNormalAccount | kUfAccountDisable));
  // The lock puts "!" before the intact hash, so removing that character restores the old password
  // without anyone knowing it.
  EXPECT_TRUE(Field(Line(Etc("shadow"), "bob"), 1).starts_with("!$"));
  ASSERT_TRUE(accounts_->SetUserFlags("bob", kUfNormalAccount));
  EXPECT_TRUE(*accounts_->CheckPassword("bob", "second"));

  // An account made without a password (useradd's "!") opens with none, not even the empty
  // one; an empty field is an account without a password, which the empty one opens.
  EXPECT_FALSE(*accounts_->CheckPassword("carol", ""));
  EXPECT_FALSE(*accounts_->CheckPassword("carol", "x"));
  NewUser open;
  open.name = "nopass";
  ASSERT_TRUE(accounts_->AddUser(open, ""));
  // Sets a real hash first, so that the edit below has something to erase and "p" is a password
  // that did belong to the account.
  ASSERT_TRUE(accounts_->SetPassword("nopass", "p"));
  std::string shadow = ReadAll(Etc("shadow"));
  // "nopass:" is 7 characters long, so `at` is the first byte of the hash. Erasing up to the next
  // colon leaves "nopass::" and the other fields untouched.
  const auto at = shadow.find("nopass:") + 7;
  shadow.erase(at, shadow.find(':', at) - at);  // as "passwd -d" leaves it
  Write(Etc("shadow"), shadow);
  EXPECT_TRUE(*accounts_->CheckPassword("nopass", ""));
  EXPECT_FALSE(*accounts_->CheckPassword("nopass", "p"));
}

TEST_F(LinuxAccountsTest, ListingAndLookupsSeeOnlyTheManagedRange) {
  std::vector<std::string> names;
  std::uint32_t resume = 0;
  // Reads pages of two, passing each page's resume value to the next call until the status is no
  // longer kErrorMoreData. The limit of 10 calls ends the loop if the listing fails to advance;
  // four names need far fewer.
  for (int calls = 0; calls < 10; ++calls) {
    auto page = accounts_->EnumUsers(kFilterNormalAccount, resume, 2);
    ASSERT_TRUE(page);
    names.insert(names.end(), page->names.begin(), page->names.end());
    if (page->status != kErrorMoreData) break;
    resume = page->resume;
  }
  // root, daemon and svc are missing because their uids lie outside 1000 to 60000. dup1 and dup2
  // both appear, so a shared uid does not hide an account from the listing.
  EXPECT_EQ(names, (std::vector<std::string>{"carol", "dup1", "dup2", "guest"}));

  EXPECT_EQ(*accounts_->LookupName(std::string(kSidBuiltinAdministrators)), "sudo");
  EXPECT_EQ(*accounts_->LookupName(std::string(kSidBuiltinUsers)), "users");
  EXPECT_EQ(accounts_->LookupName("S-1-22-1-0").error().Code(), kErrorNoneMapped);  // root
  EXPECT_EQ(*accounts_->LookupSid("staff"), "S-1-22-2-2000");
  // carol is in the member list of sudo, a direct membership. users is her primary group through
  // gid 100 and is reported only when indirect groups are asked for.
  EXPECT_EQ(*accounts_->GetUserLocalGroups("carol", 0), std::vector<std::string>{"sudo"});
  EXPECT_EQ(*accounts_->GetUserLocalGroups("carol", kLgIncludeIndirect),
            (std::vector<std::string>{"sudo", "users"}));
  // The lookup ignores letter case but returns the stored name. The full name is the first GECOS
  // part, without the ",,," that follows it in the file.
  auto carol = accounts_->GetUser("CAROL");
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->name, "carol");
  EXPECT_EQ(carol->full_name, "Carol Admin");
  EXPECT_EQ(carol->priv, kUserPrivAdmin);
  EXPECT_EQ(accounts_->StartSession("carol", "", SessionState::kActive).error().Code(),
            kErrorNotSupported);
}

// One session of the service account, which must never be asked to end.
class ServiceSession final : public Sessions {
 public:
  // The uid is given by the test, because the service account gets its uid when it is made.
  explicit ServiceSession(std::uint32_t uid) : uid_(uid) {}
  Result<std::vector<LoginSession>> List() override {
    return std::vector<LoginSession>{{"7", uid_, std::string(kServiceAccountName), "seat0"}};
  }
  // Records the request and reports success, unlike NoSessions, so a sign-out that slips through
  // shows both as a case that did not fail and as an entry in `terminated`.
  Status Terminate(const std::string& id) override {
    terminated.push_back(id);
    return {};
  }
  std::vector<std::string> terminated;

 private:
  std::uint32_t uid_;
};

// The agent's service account is a system user the accounts area makes and logs on, and
// otherwise leaves alone; every other account below the range stays "no such user".
TEST_F(LinuxAccountsTest, TheServiceAccountIsASystemUserUsedOnlyForItsLogon) {
  const std::string service(kServiceAccountName);
  NewUser u;
  u.name = service;
  u.full_name = "Velmora Q7 Identity Agent service account";
  u.priv = kUserPrivAdmin;  // asks for a group: the service account joins none
  ASSERT_TRUE(accounts_->AddUser(u, "first service pw"));
  const std::string line = Line(Etc("passwd"), service);
  ASSERT_FALSE(line.empty());
  const std::uint32_t uid = std::stoul(Field(line, 2));
  // Above 0 and below 1000: a system uid that is not root, which is what lets the account be
  // recognised as the service account and keeps it out of the managed range.
  EXPECT_GT(uid, 0u);
  EXPECT_LT(uid, 1000u);
  EXPECT_EQ(Field(line, 5), "/nonexistent");
  EXPECT_EQ(Field(line, 6), "/usr/sbin/nologin");
  EXPECT_FALSE(fs::exists(root_ / "home" / service));
  // The home in the passwd line is a path that must not be created, neither there nor under home.
  EXPECT_FALSE(fs::exists(root_ / "nonexistent"));
  const std::string own_group = Line(Etc("group"), service);
  ASSERT_FALSE(own_group.empty());
  // The gid of the group bearing the account's name equals the primary gid in its passwd line, so
  // the account has a group of its own.
  EXPECT_EQ(Field(own_group, 2), Field(line, 3));
  EXPECT_LT(std::stoul(Field(own_group, 2)), 1000u);
  EXPECT_EQ(Members("sudo"), "carol");
  EXPECT_EQ(Members("users"), "");

  // What the verifier store's logon needs: the account, its password, enabling.
  auto got = accounts_->GetUser(service);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->has_password);
  EXPECT_EQ(got->flags & kUfAccountDisable, 0u);
  EXPECT_EQ(got->sid, "S-1-22-1-" + std::to_string(uid));
  EXPECT_EQ(*accounts_->LookupSid(service), got->sid);
  EXPECT_EQ(*accounts_->LookupName(got->sid), service);
  EXPECT_TRUE(*accounts_->CheckPassword(service, "first service pw"));
  EXPECT_FALSE(*accounts_->CheckPassword(service, "first service p"));
  ASSERT_TRUE(accounts_->SetPassword(service, "second service pw"));
  EXPECT_TRUE(Field(Line(Etc("shadow"), service), 1).starts_with("$"));
  EXPECT_FALSE(*accounts_->CheckPassword(service, "first service pw"));
  EXPECT_TRUE(*accounts_->CheckPassword(service, "second service pw"));
  ASSERT_TRUE(accounts_->SetUserFlags(service, kUfNormalAccount | kUfAccountDisable));
  EXPECT_NE(accounts_->GetUser(service)->flags & kUfAccountDisable, 0u);
  EXPECT_TRUE(Field(Line(Etc("shadow"), service), 1).starts_with("!$"));
  ASSERT_TRUE(accounts_->SetUserFlags(service, kUfNormalAccount));
  EXPECT_EQ(accounts_->GetUser(service)->flags & kUfAccountDisable, 0u);
  EXPECT_TRUE(*accounts_->CheckPassword(service, "second service pw"));
  EXPECT_EQ(Field(Line(Etc("passwd"), service), 6), "/usr/sbin/nologin");

  // Everything else is refused and leaves the four files as they were.
  ServiceSession session(uid);
  // A second object on the same tree that differs in its session source. It holds the source by
  // reference, so `session` is declared first and outlives it.
  LinuxAccounts with_session(config_, session);
  LinuxAccounts& a = *accounts_;
  struct Case {
    const char* what;
    // A closure, so building the table runs nothing. The operations run one by one in the loop,
    // after the snapshot has been taken.
    std::function<Status()> op;
    int code;
  } cases[] = {
      {"make it again", [&] { return a.AddUser(u, "pw"); }, kErrorUserExists},
      {"rename it", [&] { return a.RenameUser(service, "svcacct"); }, kErrorUserNotFound},
      {"rename another account to its name", [&] { return a.RenameUser("carol", service); },
       kErrorUserExists},
      {"delete it", [&] { return a.DeleteUser(service); }, kErrorUserNotFound},
      {"change its full name", [&] { return a.SetFullName(service, "x"); }, kErrorUserNotFound},
      {"put it in the administrators", [&] { return a.AddGroupMember("sudo", service); },
       kErrorNoSuchMember},
      {"put it in the users group", [&] { return a.AddGroupMember("users", service); },
       kErrorNoSuchMember},
      {"take it out of its own group", [&] { return a.DeleteGroupMember(service, service); },
       kErrorAccessDenied},
      {"sign its session out", [&] { return with_session.LogoffSession(7); }, kErrorAccessDenied},
      {"password of another system account", [&] { return a.SetPassword("svc", "pw"); },
       kErrorUserNotFound},
      {"enable another system account", [&] { return a.SetUserFlags("daemon", 0); },
       kErrorUserNotFound},
  };
  // Taken after the password and enabling steps above, which do change the files. From here no
  // case may alter a byte, so one snapshot serves them all.
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    auto st = c.op();
    // Stops the test at the first operation that succeeds: it would have no error to read, and its
    // change would spoil the comparison for the cases after it.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Code(), c.code) << c.what << ": " << st.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.what;
  }
  EXPECT_TRUE(session.terminated.empty());
  auto listed = a.EnumUsers(kFilterNormalAccount, 0, kMaxPreferredLength);
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::find(listed->names.begin(), listed->names.end(), service), listed->names.end());
  EXPECT_EQ(a.GetUser("svc").error().Code(), kErrorUserNotFound);
  // An account out of reach is an error, not a false result, so a caller can tell it from a wrong
  // password.
  EXPECT_EQ(a.CheckPassword("svc", "").error().Code(), kErrorUserNotFound);
  EXPECT_EQ(a.LookupSid("daemon").error().Code(), kErrorNoneMapped);  // "svc" is also a group

  // Given a login shell by hand, it is not used at all: a known password would open it.
  SetServiceShell("/bin/bash");
  // A new snapshot is needed because the shell edit has changed passwd since `before`.
  const std::string with_shell = Snapshot();
  // Access denied, not "no such user": the account is recognised by its name and uid but refused
  // for its shell. The lookup by SID below reports the same account as not mapped.
  EXPECT_EQ(a.GetUser(service).error().Code(), kErrorAccessDenied);
  EXPECT_EQ(a.SetPassword(service, "pw").error().Code(), kErrorAccessDenied);
  EXPECT_EQ(a.CheckPassword(service, "second service pw").error().Code(), kErrorAccessDenied);
  EXPECT_EQ(a.LookupName("S-1-22-1-" + std::to_string(uid)).error().Code(), kErrorNoneMapped);
  EXPECT_EQ(Snapshot(), with_shell);
}

// Every refusal leaves the four files exactly as they were.
TEST_F(LinuxAccountsTest, BadInputIsRefusedBeforeAnyChange) {
  LinuxAccountsConfig full = config_;
  // The range becomes 1000 to 1000. Creating "frank" then finds no uid to give him, and that case
  // expects kErrorUserExists.
  full.uid_max = 1000;  // the one uid of the range is carol's
  LinuxAccounts no_free_uid(full, sessions_);
  auto add = [](LinuxAccounts& a, std::string name, std::string full_name = "") {
    // The strings are captured by value because the parameters are gone when the returned closure
    // runs. The accounts object is captured by reference and must outlive the table.
    return [&a, name, full_name] {
      NewUser u;
      u.name = name;
      u.full_name = full_name;
      return a.AddUser(u, "pw");
    };
  };
  LinuxAccounts& a = *accounts_;
  struct Case {
    // The label printed when a case fails. The cases rest on the seeded tree: dup1 and dup2 are
    // refused because they share uid 1500, "Carol" clashes with carol in another letter case, and
    // the shadow group has gid 42, below the range.
    const char* what;
    std::function<Status()> op;
    int code;
  } cases[] = {
      {"name with a colon", add(a, "bad:name"), kErrorBadUsername},
      {"digits only", add(a, "12345"), kErrorBadUsername},
      {"option-like name", add(a, "-rf"), kErrorBadUsername},
      {"non-ASCII name", add(a, "\xc3\xa9lan"), kErrorBadUsername},
      {"name of a system account", add(a, "daemon"), kErrorUserExists},
      {"name taken in other letter case", add(a, "Carol"), kErrorUserExists},
      {"full name with a colon", add(a, "erin", "a:b"), kErrorInvalidParameter},
      {"no free uid in the range", add(no_free_uid, "frank"), kErrorUserExists},
      {"rename to a system account", [&] { return a.RenameUser("carol", "root"); },
       kErrorUserExists},
      {"rename to an invalid name", [&] { return a.RenameUser("carol", "x y"); },
       kErrorBadUsername},
      {"rename below the range", [&] { return a.RenameUser("svc", "svc2"); }, kErrorUserNotFound},
      {"disable below the range",
       [&] { return a.SetUserFlags("svc", kUfNormalAccount | kUfAccountDisable); },
       kErrorUserNotFound},
      {"delete root", [&] { return a.DeleteUser("root"); }, kErrorUserNotFound},
      {"delete an account with a shared uid", [&] { return a.DeleteUser("dup1"); },
       kErrorUserExists},
      {"full name of an account with a shared uid", [&] { return a.SetFullName("dup2", "Dup"); },
       kErrorUserExists},
      {"delete the built-in guest", [&] { return a.DeleteUser("guest"); }, kErrorSpecialAccount},
      {"join a system group", [&] { return a.AddGroupMember("shadow", "carol"); },
       kErrorAccessDenied},
      {"put a system account in the administrators",
       [&] { return a.AddGroupMember("sudo", "daemon"); }, kErrorNoSuchMember},
      {"delete the administrators group", [&] { return a.DeleteGroup("sudo"); },
       kErrorSpecialGroup},
  };
  const std::string before = Snapshot();
  for (const auto& c : cases) {
    auto st = c.op();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Code(), c.code) << c.what << ": " << st.error().Message();
    EXPECT_EQ(Snapshot(), before) << c.what;
  }
  // Home folders are not part of the snapshot, so the refused creation of frank is checked for one
  // separately.
  EXPECT_FALSE(fs::exists(root_ / "home" / "frank"));

  // Through the user interface, a taken target name is the rename's own error.
  user_platform::UserPlatform platform(a);
  // The accounts object reports a taken name as kErrorUserExists, as in the table above. The user
  // interface must turn that into its own rename error, so the check compares error identity and
  // not the code.
  auto st = platform.Rename("carol", "daemon");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), user_platform::ErrorUserExistsWhileRename()));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace q7::platform::linux_host
