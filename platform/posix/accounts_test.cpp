/*
 * Exercises the local account store through its public interface, then checks the case-insensitive
 * comparison EqualFold. Each store test runs in a fixture of its own with a temporary host root,
 * where the store keeps its state in accounts.json, so no test sees another's accounts. Within a
 * test the steps build on each other: later expectations depend on the users, groups and renames
 * made before them. Failures are compared by result code, and two tests go past the interface to
 * read or replace accounts.json itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/accounts.h"
#include "platform/shared_file.h"
#include "platform/testing/temp_host_root.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

// Gives a test its own machine folder and short access to the store. GoogleTest builds a new
// fixture object for each test, so accounts added in one are gone in the next.
class AccountStoreTest : public ::testing::Test {
 protected:
  Accounts& store() { return LocalAccounts(); }
  // Adds a user with just a name and, if given, a password. A failed ASSERT in a helper returns
  // from the helper alone, so the calling test carries on and fails at a later expectation; the
  // streamed name then shows which account was at fault.
  void Add(const std::string& name, std::string_view password = "") {
    NewUser u;
    u.name = name;
    ASSERT_TRUE(store().AddUser(u, password)) << name;
  }

  // Has to stay declared before root_, because members are initialised in order of declaration and
  // root_ is taken from this one.
  testing::TempHostRoot host_{"accounts"};
  const fs::path& root_ = host_.Path();
};

TEST_F(AccountStoreTest, FreshMachineHasBuiltinsAndStableSids) {
  // Asked for in lower case but returned as "Administrator": lookup ignores case, while the result
  // keeps the stored spelling.
  auto admin = store().GetUser("administrator");
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_EQ(admin->name, "Administrator");
  EXPECT_TRUE(admin->flags & kUfAccountDisable);
  EXPECT_TRUE(admin->sid.starts_with("S-1-5-21-"));
  // The machine part of the SID differs between hosts, so just the fixed prefix and the well-known
  // endings 500 and 501 are compared.
  EXPECT_TRUE(admin->sid.ends_with("-500"));
  auto guest = store().GetUser("GUEST");
  ASSERT_TRUE(guest);
  EXPECT_TRUE(guest->sid.ends_with("-501"));
  // The first use wrote the machine, so its SIDs do not change from call to call.
  EXPECT_TRUE(fs::exists(root_ / "accounts.json"));
  EXPECT_EQ(store().GetUser("Administrator")->sid, admin->sid);

  EXPECT_EQ(*store().LookupName(kSidBuiltinAdministrators), "Administrators");
  EXPECT_EQ(*store().LookupSid("users"), kSidBuiltinUsers);
  EXPECT_EQ(*store().LookupName(admin->sid), "Administrator");
  EXPECT_EQ(store().LookupSid("nobody").error().Code(), kErrorNoneMapped);
  // The built-in administrator belongs to Administrators alone, unlike accounts made by AddUser,
  // which join Users.
  auto groups = store().GetUserLocalGroups("Administrator", 0);
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, std::vector<std::string>{"Administrators"});
}

TEST_F(AccountStoreTest, UserLifecycleAndResultCodes) {
  Add("alice");
  NewUser dup;
  dup.name = "ALICE";
  // Starts at a value the store is not expected to return, so the check for 0 proves that the
  // failed call wrote the index of the bad field.
  std::uint32_t bad = 99;
  EXPECT_EQ(store().AddUser(dup, "", &bad).error().Code(), kErrorUserExists);
  EXPECT_EQ(bad, 0u);
  // A new account joins Users; deleting it leaves no membership behind.
  EXPECT_EQ(*store().GetUserLocalGroups("alice", 0), std::vector<std::string>{"Users"});

  EXPECT_TRUE(store().SetFullName("Alice", "Alice Liddell"));
  EXPECT_TRUE(store().SetUserFlags("alice", kUfScript | kUfAccountDisable));
  auto a = store().GetUser("alice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->full_name, "Alice Liddell");
  // The normal-account flag was not passed to SetUserFlags, yet it has to be there afterwards: the
  // caller cannot clear the account's type by leaving it out.
  EXPECT_EQ(a->flags, kUfScript | kUfAccountDisable | kUfNormalAccount);

  Add("bob");
  EXPECT_EQ(store().RenameUser("alice", "Bob").error().Code(), kErrorUserExists);
  // Users and groups share one set of names, so a user cannot take the name of the group Users, in
  // whatever case it is written.
  EXPECT_EQ(store().RenameUser("alice", "users").error().Code(), kErrorGroupExists);
  EXPECT_EQ(store().RenameUser("nobody", "x").error().Code(), kErrorUserNotFound);
  const std::string sid = a->sid;
  ASSERT_TRUE(store().RenameUser("alice", "Alicia"));
  // The new name equals the old one when case is ignored, so the duplicate check must not count
  // the account as a clash with itself.
  ASSERT_TRUE(store().RenameUser("alicia", "ALICIA"));  // a change of case only
  // A rename keeps the identity: the SID taken before it and the membership in Users both have to
  // survive two renames.
  EXPECT_EQ(store().GetUser("alicia")->sid, sid);
  EXPECT_EQ(store().GetUser("alicia")->name, "ALICIA");
  EXPECT_EQ(*store().GetUserLocalGroups("alicia", 0), std::vector<std::string>{"Users"});

  EXPECT_TRUE(store().DeleteUser("alicia"));
  EXPECT_EQ(store().GetUser("alicia").error().Code(), kErrorUserNotFound);
  EXPECT_EQ(store().DeleteUser("alicia").error().Code(), kErrorUserNotFound);
  // Built-in accounts are refused with a code of their own, distinct from that of an account which
  // does not exist.
  EXPECT_EQ(store().DeleteUser("Administrator").error().Code(), kErrorSpecialAccount);
  EXPECT_EQ(store().GetGroup("Users")->members.size(), 1u);  // bob only
}

TEST_F(AccountStoreTest, RefusesBadNamesAndText) {
  // Pairs a bad name with the index of the field that the store must blame for it; for a name that
  // index is 0.
  struct Case {
    std::string name;
    std::uint32_t field;
  } cases[] = {
      {"", 0},         {"abcdefghijklmnopqrstu", 0},  // 21 characters
      {"a/b", 0},      {"a\\b", 0},
      {"...", 0},      {std::string("a\x01", 2), 0},
      {"\xff\xfe", 0},
  };
  for (const auto& c : cases) {
    NewUser u;
    u.name = c.name;
    std::uint32_t bad = 99;
    auto st = store().AddUser(u, "", &bad);
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Code(), kErrorBadUsername) << c.name;
    EXPECT_EQ(bad, c.field);
  }
  // Twenty characters is the limit, counted in characters, not bytes.
  Add("abcdefghijklmnopqrst");
  Add("ЖжЖжЖжЖжЖжЖжЖжЖжЖжЖж");  // 40 bytes, 20 characters
  NewUser longer;
  // One letter more than the name above: 21 characters in 42 bytes, so it is the count of
  // characters that tips it over the limit.
  longer.name = "ЖжЖжЖжЖжЖжЖжЖжЖжЖжЖжЖ";
  EXPECT_EQ(store().AddUser(longer, "").error().Code(), kErrorBadUsername);
  NewUser u;
  u.name = "carol";
  // The name is fine and the full name is too long, so the error changes to an invalid parameter
  // and the blamed field to 4.
  u.full_name = std::string(300, 'x');
  std::uint32_t bad = 99;
  EXPECT_EQ(store().AddUser(u, "", &bad).error().Code(), kErrorInvalidParameter);
  EXPECT_EQ(bad, 4u);
  // A refused AddUser must leave nothing behind, not even an account without the offending text.
  EXPECT_EQ(store().GetUser("carol").error().Code(), kErrorUserNotFound);
}

// A wrong password is a successful call that answers false; an unknown user is an error. Callers
// have to keep the two apart.
TEST_F(AccountStoreTest, PasswordsAreHashedAndChecked) {
  Add("dave", "correct horse");
  EXPECT_EQ(store().CheckPassword("DAVE", "correct horse"), true);
  EXPECT_EQ(store().CheckPassword("dave", "correct hors"), false);
  EXPECT_EQ(store().CheckPassword("dave", ""), false);
  EXPECT_EQ(store().CheckPassword("nobody", "x").error().Code(), kErrorUserNotFound);
  // Reads the raw file, because the interface cannot show how a password is stored: the plain text
  // must be absent and the name of the hashing scheme present.
  std::ifstream in(root_ / "accounts.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_NE(text.find("pbkdf2-sha256"), std::string::npos);
  EXPECT_TRUE(store().GetUser("dave")->has_password);

  ASSERT_TRUE(store().SetPassword("dave", "battery staple"));
  EXPECT_EQ(store().CheckPassword("dave", "battery staple"), true);
  EXPECT_EQ(store().CheckPassword("dave", "correct horse"), false);
  // No password: only the empty password matches.
  Add("erin");
  EXPECT_EQ(store().CheckPassword("erin", ""), true);
  EXPECT_EQ(store().CheckPassword("erin", "x"), false);
}

// Walks all accounts in pages of 25 and deletes one on the way. There are 62 at the start, the two
// built-ins and 60 added; after the deletion 61 are left to report, which takes three calls, 25 +
// 25 + 11.
TEST_F(AccountStoreTest, EnumerationPagesWithResumeHandle) {
  for (int i = 0; i < 60; ++i) Add("user" + std::to_string(i));
  std::vector<std::string> all;
  std::uint32_t resume = 0;
  int calls = 0;
  for (;;) {
    auto page = store().EnumUsers(kFilterNormalAccount, resume, 25);
    ASSERT_TRUE(page);
    ++calls;
    all.insert(all.end(), page->names.begin(), page->names.end());
    // Status 0 marks the last page, where read has caught up with total. Until then the status is
    // kErrorMoreData and read stays below total.
    if (page->status == 0) {
      EXPECT_EQ(page->read, page->total);
      break;
    }
    EXPECT_EQ(page->status, kErrorMoreData);
    EXPECT_LT(page->read, page->total);
    // Zero is the handle that starts from the beginning, so returning it with more data pending
    // would make this loop start over without end.
    EXPECT_NE(page->resume, 0u);
    resume = page->resume;
    // An account removed between calls does not disturb the positions of the others.
    if (calls == 1) {
      // This is the 33rd account, past the first page of 25, so it has not been handed out yet and
      // must not turn up later.
      ASSERT_TRUE(store().DeleteUser("user30"));
    }
  }
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(all.size(), 61u);  // Administrator, Guest, 60 - 1 users
  EXPECT_EQ(all[0], "Administrator");
  EXPECT_EQ(all[1], "Guest");
  EXPECT_EQ(std::count(all.begin(), all.end(), "user30"), 0);
  // The store's own page is smaller than 62 accounts, too.
  auto first = store().EnumUsers(kFilterNormalAccount, 0, kMaxPreferredLength);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, kErrorMoreData);
}

// Builds the chain frank, Tier2, Helpdesk, Administrators, which the membership, cycle and
// deletion checks below all rely on.
TEST_F(AccountStoreTest, GroupsNestRenameAndRefuseCycles) {
  Add("frank");
  ASSERT_TRUE(store().AddGroup("Helpdesk", "first line"));
  ASSERT_TRUE(store().AddGroup("Tier2", ""));
  EXPECT_EQ(store().AddGroup("helpdesk", "").error().Code(), kErrorAliasExists);
  ASSERT_TRUE(store().AddGroupMember("Tier2", "frank"));
  ASSERT_TRUE(store().AddGroupMember("Helpdesk", "Tier2"));
  ASSERT_TRUE(store().AddGroupMember("Administrators", "Helpdesk"));

  auto direct = store().GetUserLocalGroups("frank", 0);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (std::vector<std::string>{"Users", "Tier2"}));
  auto all = store().GetUserLocalGroups("frank", kLgIncludeIndirect);
  ASSERT_TRUE(all);
  // The order is that of the groups, built-ins first and then as they were added, not the distance
  // from the user: Tier2 holds frank directly and still comes last.
  EXPECT_EQ(*all, (std::vector<std::string>{"Administrators", "Users", "Helpdesk", "Tier2"}));

  // Administrators already contains Tier2 by way of Helpdesk, so this would close a loop. The next
  // line tries the shortest loop, a group inside itself.
  EXPECT_EQ(store().AddGroupMember("Tier2", "Administrators").error().Code(), kErrorInvalidMember);
  EXPECT_EQ(store().AddGroupMember("Tier2", "Tier2").error().Code(), kErrorInvalidMember);
  EXPECT_EQ(store().AddGroupMember("Tier2", "frank").error().Code(), kErrorMemberInAlias);
  EXPECT_EQ(store().DeleteGroupMember("Users", "Tier2").error().Code(), kErrorMemberNotInAlias);
  EXPECT_EQ(store().AddGroupMember("Tier2", "ghost").error().Code(), kErrorNoSuchMember);
  // The user frank exists, but the qualifier names another computer, so the member must not be
  // resolved by the part after the backslash alone.
  EXPECT_EQ(store().AddGroupMember("Tier2", "OTHERPC\\frank").error().Code(), kErrorNoSuchMember);
  EXPECT_EQ(store().AddGroupMember("Nope", "frank").error().Code(), kErrorGroupNotFound);

  // Qualified member names use the computer name.
  auto computer = store().ComputerName();
  ASSERT_TRUE(computer);
  ASSERT_TRUE(store().DeleteGroupMember("Users", *computer + "\\FRANK"));
  ASSERT_TRUE(store().AddGroupMember("Users", *computer + "\\frank"));

  // A translated name keeps the SID and the members.
  ASSERT_TRUE(store().RenameGroup("Administrators", "Administratoren"));
  EXPECT_EQ(*store().LookupName(kSidBuiltinAdministrators), "Administratoren");
  EXPECT_EQ(store().GetGroup("Administratoren")->members,
            (std::vector<std::string>{*computer + "\\Administrator", *computer + "\\Helpdesk"}));
  // Still refused under the new name, so the protection of a built-in group does not hang on its
  // original spelling.
  EXPECT_EQ(store().DeleteGroup("Administratoren").error().Code(), kErrorSpecialGroup);

  // Service virtual accounts can be members and are shown under their own domain.
  ASSERT_TRUE(store().AddGroupMember("Administratoren", "NT Service\\velmq7ia-service"));
  auto admins = store().GetGroup("administratoren");
  ASSERT_TRUE(admins);
  // The domain comes back in capitals whatever the caller typed, while the account part keeps its
  // spelling. A new member goes to the end of the list.
  EXPECT_EQ(admins->members.back(), "NT SERVICE\\velmq7ia-service");
  ASSERT_TRUE(store().DeleteGroupMember("Administratoren", "nt service\\VELMQ7IA-SERVICE"));

  // Deleting a group removes it from the groups it was in.
  ASSERT_TRUE(store().DeleteGroup("Helpdesk"));
  // Administrators reached frank only by way of Helpdesk, so it disappears along with it; the
  // direct memberships stay.
  EXPECT_EQ(*store().GetUserLocalGroups("frank", kLgIncludeIndirect),
            (std::vector<std::string>{"Users", "Tier2"}));
}

// A session with id 0 and no user exists before anyone signs in and cannot be logged off. Started
// sessions report the stored spelling of the user, "gina" for "GINA", and their ids stop working
// after sign-off.
TEST_F(AccountStoreTest, SessionsStartQueryAndSignOff) {
  Add("gina");
  auto sessions = store().EnumSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, 0u);
  EXPECT_EQ((*sessions)[0].user, "");
  auto id = store().StartSession("GINA", "", SessionState::kActive);
  ASSERT_TRUE(id);
  EXPECT_EQ(*store().QuerySessionUser(*id), "gina");
  EXPECT_EQ(store().StartSession("nobody", "", SessionState::kActive).error().Code(),
            kErrorUserNotFound);
  EXPECT_TRUE(store().LogoffSession(*id));
  EXPECT_EQ(store().LogoffSession(*id).error().Code(), kErrorNotFound);
  EXPECT_EQ(store().QuerySessionUser(*id).error().Code(), kErrorNotFound);
  EXPECT_FALSE(store().LogoffSession(0));
  EXPECT_EQ(ParseSessionState("disconnected"), SessionState::kDisconnected);
  EXPECT_FALSE(ParseSessionState("sleepy"));
}

// Replaces accounts.json behind the store's back. Damage has to surface as kErrorInvalidData, not
// as an unknown user, and an empty file counts as damage rather than as a new machine.
TEST_F(AccountStoreTest, CorruptFileIsAnErrorAndIsKept) {
  Add("hank");
  const fs::path file = root_ / "accounts.json";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"users\": ["},
      {"wrong type", "{\"version\": \"1\"}"},
      {"future version", "{\"version\": 9}"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(file, c.text));
    auto r = store().GetUser("hank");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Code(), kErrorInvalidData) << c.what;
    EXPECT_NE(r.error().Message().find("corrupt"), std::string::npos) << c.what;
    // A change must fail too: saving after a failed load would replace the damaged file, and with
    // it whatever could still be recovered. The read below checks that the bytes are untouched.
    EXPECT_FALSE(store().AddGroupMember("Users", "hank")) << c.what;
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.text) << c.what;
  }
}

// Simple folding maps one code point to one code point. Equal strings can still differ in byte
// length, as "ſ" takes two bytes and "S" one, so EqualFold cannot reject a pair by size.
TEST(CaseFold, SimpleFoldingAcrossScripts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"John", "jOHN", true},
      {"ÀÉÎÕÜÞ", "àéîõüþ", true},    // Latin-1
      {"straße", "STRASSE", false},  // simple folding does not expand ß
      {"ẞ", "ß", true},
      {"µ", "μ", true},                // micro sign and Greek mu
      {"ĀĞŁŇŒŠŸŽ", "āğłňœšÿž", true},  // Latin Extended-A
      {"ſ", "S", true},
      {"İ", "i", false},                       // dotted capital I has no simple folding
      {"ΑΒΓΔΆΈΏ", "αβγδάέώ", true},            // Greek
      {"ΣΟΦΟΣ", "σοφος", true},                // final sigma
      {"ЖЁЇҐӀ", "жёїґӏ", true},                // Cyrillic
      {"ԀԮ", "ԁԯ", true},                  // Cyrillic Supplement
      {"ＡＢ", "ａｂ", true},                  // fullwidth
      {"Ștefan", "ștefan", true},              // Latin Extended-B
      {"ǄEMAL", "ǆemal", true},                // a digraph folds to its lower form
      {"ǅ", "ǆ", true},                        // and so does its title-case form
      {"Άρης", "άρης", true},                  // Greek with tonos
      {"Ἀλέξης", "ἀλέξης", true},              // Greek Extended
      {"ᾼ", "ᾳ", true},                        // Greek Extended, with ypogegrammeni
      {"Жанна", "жанна", true},                // Cyrillic
      {"Արամ", "արամ", true},                  // Armenian
      {"ᲒᲘᲝᲠᲒᲘ", "გიორგი", true},  // Georgian Mtavruli and Mkhedruli
      {"ႠႡ", "ⴀⴁ", true},                      // Georgian Asomtavruli and Nuskhuri
      {"ᏣᎳᎩ", "ꮳꮃꭹ", true},              // Cherokee (folds to the capitals)
      {"ⰀⰁ", "ⰰⰱ", true},                      // Glagolitic
      {"𐐔𐐯𐑅", "𐐼𐐯𐑅", true},                    // Deseret, outside the basic plane
      {"ı", "I", false},                       // dotless small i has no simple folding either
      {"é", "e\xcc\x81", false},               // no normalisation
      {"a\xff", "A\xff", true},                // stray bytes compare as themselves
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace q7::platform
