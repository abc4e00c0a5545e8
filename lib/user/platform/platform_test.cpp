/*
 * Checks the account platform by running it against an account store in a temporary host root and
 * then reading that store back directly. The tests call through `user_`, or through a UserPlatform
 * of their own, and use `store()` to arrange accounts, groups and sessions and to see what a call
 * really changed. Two forwarding wrappers sit between platform and store where the store alone is
 * not enough: one counts writes, the other makes chosen calls fail or stall. Error texts and codes
 * are compared as well as results, so changing a message in the platform breaks tests here.
 */
#include "lib/user/platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shared_file.h"
#include "platform/testing/temp_host_root.h"

namespace q7::user_platform {
namespace {

namespace fs = std::filesystem;
namespace host = q7::platform;
using user::context::UserCtx;

// A temporary host root with a known computer name, and a UserPlatform over its store.
class UserPlatformTest : public ::testing::Test {
 protected:
  // The computer name has to be on disk before the UserPlatform is made, because construction
  // already reads the machine to look up the group names.
  void SetUp() override {
    ASSERT_TRUE(host::WriteFileAtomic(root_ / "computer_name", "WS-TEST\n"));
    user_ = std::make_unique<UserPlatform>(store());
  }

  // Tests go through this rather than through `user_` to arrange and inspect state, so a fault in
  // the platform cannot hide itself in its own answers.
  host::Accounts& store() { return host::LocalAccounts(); }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but runs
  // on.
  void Add(const std::string& name) {
    host::NewUser u;
    u.name = name;
    ASSERT_TRUE(store().AddUser(u, "")) << name;
  }
  // Returns a value, so it cannot use ASSERT; a failed lookup is recorded and yields an empty
  // list, which then also fails the caller's comparison. The groups are those the account is
  // directly in: a nested membership does not show up here.
  std::vector<std::string> Groups(const std::string& name) {
    auto groups = store().GetUserLocalGroups(name, 0);
    EXPECT_TRUE(groups) << name;
    return groups ? *groups : std::vector<std::string>{};
  }
  // `status` defaults to "Active", so a test names it only when the enabled state matters.
  static UserCtx Ctx(std::string name, std::string display, std::string privilege,
                     std::string status = "Active") {
    UserCtx u;
    u.Username = std::move(name);
    u.DisplayName = std::move(display);
    u.Privilege = std::move(privilege);
    u.UserStatus = std::move(status);
    return u;
  }

  // Declared first because `root_` refers into it and `user_` works on the store beneath it;
  // members are destroyed in reverse order, so the root outlives both.
  host::testing::TempHostRoot host_{"user_platform"};
  const fs::path& root_ = host_.Path();
  std::unique_ptr<UserPlatform> user_;
};

// Index 0 gives the name itself without the pattern. For other indexes the name is cut, never the
// suffix: with 123 the suffix "-123" takes 4 bytes, leaving 16 of the twenty letters, and the
// 17-letter name with 999 loses just its last letter.
TEST(GetNameForRename, FillsPatternWithinTwentyBytes) {
  const std::string twenty = "abcdefghijklmnopqrst";
  struct Case {
    std::string pattern, name;
    int index;
    std::string want;
  } cases[] = {
      {"%s-%d", "john", 0, "john"},
      {"%s-%d", "john", 3, "john-3"},
      {"%s-%d", "john", 12, "john-12"},
      {"%s-%d", twenty, 1, "abcdefghijklmnopqr-1"},
      {"%s-%d", twenty, 123, "abcdefghijklmnop-123"},
      {"%s-%d", "abcdefghijklmnopq", 999, "abcdefghijklmnop-999"},
      {"%s_%d", "ab", 7, "ab_7"},
      // 10 two-byte letters + "-12": the cut steps back to a character boundary (19 bytes).
      {"%s-%d", "ЖЖЖЖЖЖЖЖЖЖ", 12, "ЖЖЖЖЖЖЖЖ-12"},
  };
  for (const auto& c : cases) {
    const std::string got = getNameForRename(c.pattern, c.name, c.index);
    EXPECT_EQ(got, c.want) << c.name << " " << c.index;
    // The limit counts UTF-8 bytes, not characters. Ten two-byte letters fill it alone; "-12"
    // leaves 17 bytes, which would split the ninth letter, so eight letters (16 bytes) plus 3 make
    // 19.
    EXPECT_LE(got.size(), 20u);
  }
}

TEST_F(UserPlatformTest, ForceRenameMovesTheHolderToTheFirstFreeName) {
  Add("a");
  Add("b");
  Add("b-1");
  // The SIDs are read before the rename because the names change hands; afterwards only the SID
  // tells which account is which.
  const std::string sid_a = store().GetUser("a")->sid;
  const std::string sid_b = store().GetUser("b")->sid;
  auto session = store().StartSession("b", "Console", host::SessionState::kActive);
  ASSERT_TRUE(session);

  // The target is written "B" while the holder is "b" and the taken candidate is "b-1": both
  // collisions are found without regard to letter case, so the holder ends up at number 2.
  ASSERT_TRUE(user_->ForceRename("a", "B", "%s-%d", 999));
  EXPECT_EQ(store().GetUser("b")->sid, sid_a);
  // Lookup ignores case, but the stored name keeps the spelling the caller asked for.
  EXPECT_EQ(store().GetUser("B")->name, "B");
  EXPECT_EQ(store().GetUser("b-2")->sid, sid_b);
  EXPECT_TRUE(store().GetUser("b-1"));
  // The account that had to move was signed off first.
  EXPECT_EQ(store().QuerySessionUser(*session).error().Code(), host::kErrorNotFound);

  // Every candidate taken: the rename reports the conflict and changes nothing.
  Add("c");
  Add("d");
  Add("d-1");
  // With one try the only candidate is d-1, which exists, so there is nowhere to move the holder
  // of "d".
  auto st = user_->ForceRename("c", "d", "%s-%d", 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorUserExistsWhileRename()));
  EXPECT_TRUE(store().GetUser("c"));
  // A source that does not exist is an ordinary failure, not a conflict.
  st = user_->ForceRename("ghost", "e", "%s-%d", 999);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrorUserExistsWhileRename()));
  EXPECT_TRUE(st.error().HasCode(host::kErrorUserNotFound));
}

TEST_F(UserPlatformTest, SetPrivilegeMovesBetweenGroupsAndIgnoresOtherValues) {
  Add("amy");
  // Values other than the two known privileges succeed and leave the groups alone. The match is
  // exact: "Administrator" with a capital is ignored just like the empty string.
  for (const char* value : {"sudo", "local_admin", "Administrator", ""}) {
    EXPECT_TRUE(user_->SetPrivilege("amy", value)) << value;
    EXPECT_EQ(Groups("amy"), std::vector<std::string>{"Users"}) << value;
  }
  // The account name, unlike the privilege value, is matched without regard to case.
  ASSERT_TRUE(user_->SetPrivilege("AMY", "administrator"));
  EXPECT_EQ(Groups("amy"), std::vector<std::string>{"Administrators"});
  EXPECT_EQ(*user_->GetPrivilege("amy"), "administrator");
  // Already in the administrators group and not in users: nothing to do, still success.
  ASSERT_TRUE(user_->SetPrivilege("amy", "administrator"));
  ASSERT_TRUE(user_->SetPrivilege("amy", "general"));
  EXPECT_EQ(Groups("amy"), std::vector<std::string>{"Users"});
  EXPECT_EQ(*user_->GetPrivilege("amy"), "general");

  auto st = user_->SetPrivilege("ghost", "administrator");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to process. 1387");
}

TEST_F(UserPlatformTest, AdministratorThroughNestedGroupAndTranslatedName) {
  Add("ben");
  ASSERT_TRUE(store().AddGroup("Helpdesk", ""));
  ASSERT_TRUE(store().AddGroupMember("Helpdesk", "ben"));
  // Helpdesk is not yet in Administrators, so membership in it grants nothing; the next step nests
  // the group and the same question turns true without touching ben.
  EXPECT_EQ(*user_->IsUserInAdminGroup("ben"), false);
  ASSERT_TRUE(store().AddGroupMember("Administrators", "Helpdesk"));
  EXPECT_EQ(*user_->IsUserInAdminGroup("ben"), true);
  EXPECT_EQ(*user_->GetPrivilege("ben"), "administrator");

  // A system in another language: the group names come from the well-known SIDs.
  ASSERT_TRUE(store().RenameGroup("Administrators", "Administratoren"));
  ASSERT_TRUE(store().RenameGroup("Users", "Benutzer"));
  // A new instance is needed because `user_` looked up its group names before the two renames and
  // would not pick up the translated ones.
  UserPlatform translated(store());
  EXPECT_EQ(translated.AdminsGroupName(), "Administratoren");
  EXPECT_EQ(translated.UsersGroupName(), "Benutzer");
  EXPECT_EQ(*translated.GetPrivilege("ben"), "administrator");
  Add("cleo");
  ASSERT_TRUE(translated.SetPrivilege("cleo", "administrator"));
  // Only the translated administrators group is left, so the account was also taken out of
  // "Benutzer", the renamed users group.
  EXPECT_EQ(Groups("cleo"), std::vector<std::string>{"Administratoren"});
  EXPECT_EQ(*translated.IsUserInAdminGroup("cleo"), true);

  auto st = user_->GetPrivilege("ghost");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("error fetching user entry"));
}

TEST_F(UserPlatformTest, LogoutSignsOffOnlyTheFirstMatchingSession) {
  Add("dan");
  Add("eve");
  auto eve = store().StartSession("eve", "Console", host::SessionState::kActive);
  ASSERT_TRUE(eve);
  // No session: success, and nobody else is signed off.
  ASSERT_TRUE(user_->Logout("dan"));
  // Only eve's session was started here; the other one counted was already in the fresh store.
  EXPECT_EQ(store().EnumSessions()->size(), 2u);

  auto first = store().StartSession("dan", "RDP-Tcp#0", host::SessionState::kActive);
  auto second = store().StartSession("dan", "RDP-Tcp#1", host::SessionState::kDisconnected);
  ASSERT_TRUE(first && second);
  // "DAN" matches the sessions of "dan". The first one is signed off and the search ends there, so
  // the disconnected second session stays, as does eve's.
  ASSERT_TRUE(user_->LogoutWithoutCheck("DAN"));
  EXPECT_FALSE(store().QuerySessionUser(*first));
  EXPECT_EQ(*store().QuerySessionUser(*second), "dan");
  EXPECT_EQ(*store().QuerySessionUser(*eve), "eve");
}

TEST_F(UserPlatformTest, ListIncludesBuiltinsAndPagesThroughEverything) {
  // Sixty accounts are more than one enumeration call returns; the check on `page->status` below
  // keeps that premise true, since otherwise List would pass without ever fetching a second page.
  for (int i = 0; i < 60; ++i) Add("u" + std::to_string(i));
  auto page = store().EnumUsers(host::kFilterNormalAccount, 0, host::kMaxPreferredLength);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, host::kErrorMoreData);  // one call does not give them all
  auto list = user_->List();
  ASSERT_TRUE(list.status) << list.status.error().Message();
  const auto& names = list.names;
  // The 60 added accounts plus the built-in Administrator and Guest.
  EXPECT_EQ(names.size(), 62u);
  EXPECT_NE(std::find(names.begin(), names.end(), "Administrator"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Guest"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "u59"), names.end());
}

TEST_F(UserPlatformTest, CreateModifyRemove) {
  ASSERT_TRUE(user_->Create(Ctx("Fay", "Fay Wray", "administrator"), "s3cret!"));
  auto fay = store().GetUser("fay");
  ASSERT_TRUE(fay);
  // The exact flag word is pinned so that the later Modify checks can show that only the disable
  // bit is ever added or taken away.
  EXPECT_EQ(fay->flags, 0x10241u);
  EXPECT_EQ(fay->full_name, "Fay Wray");
  EXPECT_EQ(fay->comment, "Velmora Q7 Identity Agent service account");
  EXPECT_EQ(store().CheckPassword("fay", "s3cret!"), true);
  EXPECT_EQ(Groups("fay"), std::vector<std::string>{"Administrators"});

  // The same name in other letters counts as a duplicate; the status in the message is the store's
  // own code.
  auto st = user_->Create(Ctx("FAY", "", "general"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to process: status=2224 error=0");
  // This name has 22 characters, over the twenty that a renamed account is cut to.
  st = user_->Create(Ctx("averyveryverylongname1", "", "general"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to process: status=2202 error=0");
  // The explicit length 5 keeps the embedded NUL and the two letters after it; built from the
  // literal alone, the string would end at "nu" and be a valid name.
  st = user_->Create(Ctx(std::string("nu\0ll", 5), "", "general"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to encode username to UTF16: invalid argument");
  // The byte 0xff cannot occur in UTF-8, so converting the password fails.
  st = user_->Create(Ctx("gus", "", "general"), "bad\xff-password");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to encode password to UTF16: "));
  EXPECT_EQ(st.error().Message().find("bad"), std::string::npos);  // the secret is not quoted
  // The star reads the answer inside the Result; without it the check would pass only when the
  // call itself failed. The refused password has left no account behind.
  EXPECT_FALSE(*user_->IsExists("gus"));

  // Modify applies full name (also empty), privilege and enabled state.
  ASSERT_TRUE(user_->Modify(Ctx("fay", "", "general", "Disabled")));
  EXPECT_EQ(*user_->GetDisplayName("FAY"), "");
  EXPECT_EQ(*user_->GetPrivilege("fay"), "general");
  EXPECT_EQ(*user_->GetEnabled("fay"), false);
  EXPECT_EQ(store().GetUser("fay")->flags, 0x10241u | host::kUfAccountDisable);
  // "sudo" has no local form, so the privilege step changes nothing, yet it is no failure and the
  // enabled state and full name are still applied.
  ASSERT_TRUE(user_->Modify(Ctx("fay", "F. W.", "sudo", "disabled")));  // only "Disabled" disables
  EXPECT_EQ(*user_->GetEnabled("fay"), true);
  EXPECT_EQ(store().GetUser("fay")->flags, 0x10241u);  // other flags untouched
  EXPECT_EQ(*user_->GetDisplayName("fay"), "F. W.");
  // The full name is the first thing Modify applies, so a missing account shows up as a
  // SetDisplayName error although a privilege was given too.
  st = user_->Modify(Ctx("ghost", "G", "administrator"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("SetDisplayName procNetUserSetInfo.Call failed, 2221"));

  ASSERT_TRUE(user_->Remove(Ctx("FAY", "", "")));
  EXPECT_EQ(*user_->IsExists("fay"), false);
  // Removing is not idempotent: a second call for the same account is an error.
  st = user_->Remove(Ctx("fay", "", ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to process. 2221");
  // For a missing account GetEnabled fails rather than answering "not enabled".
  EXPECT_FALSE(user_->GetEnabled("fay"));
}

// Each change rewrites the account store: Modify sets only what differs.
TEST_F(UserPlatformTest, ModifyWritesOnlyWhatChanged) {
  // Counts the four calls through which Modify can change an account and passes each one on to the
  // real store. A call is counted before it is forwarded, so it counts even if the store then
  // refuses it or has nothing to change. Accounts arranged through `store()` bypass the wrapper
  // and are not counted.
  struct Counting : host::ForwardingAccounts {
    using ForwardingAccounts::ForwardingAccounts;
    Status SetUserFlags(std::string_view n, std::uint32_t f) override {
      ++writes;
      return ForwardingAccounts::SetUserFlags(n, f);
    }
    Status SetFullName(std::string_view n, std::string_view f) override {
      ++writes;
      return ForwardingAccounts::SetFullName(n, f);
    }
    Status AddGroupMember(std::string_view g, std::string_view m) override {
      ++writes;
      return ForwardingAccounts::AddGroupMember(g, m);
    }
    Status DeleteGroupMember(std::string_view g, std::string_view m) override {
      ++writes;
      return ForwardingAccounts::DeleteGroupMember(g, m);
    }
    int writes = 0;
  } counting(store());
  UserPlatform user(counting);
  Add("kim");  // a new account is in Users, enabled, without a full name
  // The cases run in order on one account, each starting from the state the previous one left, so
  // they cannot be reordered. The last goes from "Kim K", administrator, disabled to no name,
  // general, active: one write for the name, two for the groups and one for the flags, 4 in all.
  struct Case {
    UserCtx ctx;
    int writes;
  } cases[] = {
      {Ctx("kim", "", "general"), 0},
      {Ctx("KIM", "Kim K", "general"), 1},
      {Ctx("kim", "Kim K", "general"), 0},
      {Ctx("kim", "Kim K", "general", "Disabled"), 1},
      {Ctx("kim", "Kim K", "administrator", "Disabled"), 2},  // leaves Users, joins Administrators
      {Ctx("kim", "Kim K", "administrator", "Disabled"), 0},
      {Ctx("kim", "", "general", "Active"), 4},
  };
  for (const auto& c : cases) {
    counting.writes = 0;
    ASSERT_TRUE(user.Modify(c.ctx));
    EXPECT_EQ(counting.writes, c.writes) << c.ctx.DisplayName << " " << c.ctx.Privilege;
    EXPECT_EQ(*user.GetDisplayName("kim"), c.ctx.DisplayName);
    EXPECT_EQ(*user.GetPrivilege("kim"), c.ctx.Privilege);
    EXPECT_EQ(*user.GetEnabled("kim"), c.ctx.IsEnabled());
  }
  // A member of both groups is moved out of the one it must leave.
  ASSERT_TRUE(store().AddGroupMember("Administrators", "kim"));
  // Name and enabled state already match, so both counted calls concern groups, even though only
  // the Administrators membership has to go: kim is still in Users.
  counting.writes = 0;
  ASSERT_TRUE(user.Modify(Ctx("kim", "", "general")));
  EXPECT_EQ(counting.writes, 2);
  EXPECT_EQ(Groups("kim"), std::vector<std::string>{"Users"});
}

TEST_F(UserPlatformTest, RenameAndServiceGroupAndErrors) {
  Add("hal");
  Add("ivy");
  // Plain Rename does not move the holder out of the way as ForceRename does; a taken name, in
  // whatever case, is reported as the conflict.
  auto st = user_->Rename("hal", "IVY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrorUserExistsWhileRename()));
  EXPECT_EQ(st.error().Message(), "user already exists while rename");
  st = user_->Rename("hal", "bad/name");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Rename procNetUserSetInfo.Call failed, "));
  ASSERT_TRUE(user_->Rename("hal", "Hal9000"));
  EXPECT_TRUE(*user_->IsExists("hal9000"));

  for (int round = 0; round < 2; ++round) {  // the second round finds nothing to do
    ASSERT_TRUE(user_->AdjustServiceGroup("velmq7ia-service", "add"));
  }
  auto admins = store().GetGroup("Administrators");
  ASSERT_TRUE(admins);
  // The service is entered by its virtual account name, with the "NT SERVICE\\" prefix added to
  // the name passed in. A newly added member is last in the list.
  EXPECT_EQ(admins->members.back(), "NT SERVICE\\velmq7ia-service");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(user_->AdjustServiceGroup("velmq7ia-service", "delete"));
  }
  // Just the member the group started with is left, so the second delete removed nothing more.
  EXPECT_EQ(store().GetGroup("Administrators")->members.size(), 1u);
  // Unlike an unknown privilege, an unknown action is an error.
  EXPECT_FALSE(user_->AdjustServiceGroup("velmq7ia-service", "toggle"));

  // Callers test for ErrorDupLogout with Is, which sees through the wrapping; comparing message
  // texts would miss both forms.
  EXPECT_TRUE(Is(ErrorAlreadyLoggedOut(), ErrorDupLogout()));
  EXPECT_TRUE(Is(ErrorLoggingOut(), ErrorDupLogout()));
  EXPECT_EQ(ErrorAlreadyLoggedOut().Message(), "user is already logged-out: ErrorDupLogout");
  EXPECT_EQ(ErrorLoggingOut().Message(), "user is logging-out: ErrorDupLogout");
  // Folding has to work beyond ASCII. The Georgian capitals and small letters even lie in
  // different Unicode blocks, so no fixed offset within one block would match them.
  EXPECT_TRUE(user_->SameUsername("ΣΟΦΙΑ", "σοφια"));
  EXPECT_TRUE(user_->SameUsername("Ștefan", "ștefan"));
  EXPECT_TRUE(user_->SameUsername("ᲒᲘᲝᲠᲒᲘ", "გიორგი"));
  EXPECT_FALSE(user_->SameUsername("ann", "anne"));
}

// The machine answers that cannot be arranged through the store itself: sessions that end
// between two calls and an enumeration whose resume handle does not move.
class FaultyAccounts : public host::ForwardingAccounts {
 public:
  using ForwardingAccounts::ForwardingAccounts;
  // `vanished` is tested before `denied`, so an id set in both is reported as gone. The two differ
  // in the code: not-found means the session ended, anything else is a real failure.
  Result<std::string> QuerySessionUser(std::uint32_t id) override {
    if (id == vanished) return Error("gone", host::kErrorNotFound);
    if (id == denied) return Error("access denied", 5);
    return ForwardingAccounts::QuerySessionUser(id);
  }
  Status LogoffSession(std::uint32_t id) override {
    // The session is really ended first and only then reported as missing, just as if it had ended
    // by itself an instant before the sign-off.
    if (logoff_races) {
      (void)ForwardingAccounts::LogoffSession(id);
      return Error("gone", host::kErrorNotFound);
    }
    return ForwardingAccounts::LogoffSession(id);
  }
  Result<host::UserEnumPage> EnumUsers(std::uint32_t f, std::uint32_t r, std::size_t m) override {
    // A resume handle of 0 is the first call, so page one still comes from the real store and only
    // the following pages fail.
    if (r != 0 && later_pages_fail) return Error("The RPC server is unavailable.", 1722);
    if (!stuck) return ForwardingAccounts::EnumUsers(f, r, m);
    // Hands back the same handle `r` it was called with, so a loop that merely followed the handle
    // would read this page forever.
    host::UserEnumPage page{{"x"}, 1, 5, r, 0};
    return page;
  }
  std::uint32_t vanished = UINT32_MAX;  // no session has these ids
  std::uint32_t denied = UINT32_MAX;
  bool logoff_races = false;
  bool stuck = false;
  bool later_pages_fail = false;
};

TEST_F(UserPlatformTest, SessionsEndingMeanwhileAndStuckEnumeration) {
  FaultyAccounts faulty(store());
  UserPlatform user(faulty);
  Add("kai");
  Add("lea");
  // lea's session is started ahead of kai's so that the search for kai has to get past it.
  auto gone = store().StartSession("lea", "", host::SessionState::kActive);
  auto kai = store().StartSession("kai", "", host::SessionState::kActive);
  ASSERT_TRUE(gone && kai);
  // A session that ended after the enumeration is passed over, not a failure.
  faulty.vanished = *gone;
  ASSERT_TRUE(user.Logout("kai"));
  EXPECT_FALSE(store().QuerySessionUser(*kai));
  // A session that ends on its own while being signed off leaves the user signed off.
  auto again = store().StartSession("kai", "", host::SessionState::kActive);
  ASSERT_TRUE(again);
  faulty.logoff_races = true;
  EXPECT_TRUE(user.Logout("kai"));
  faulty.logoff_races = false;
  // Any other failure to read a session is returned.
  faulty.denied = *gone;
  // Needed because `vanished` still holds the same id and would win over `denied`.
  faulty.vanished = UINT32_MAX;
  // kai has no session left, which alone would be success; the failure comes from lea's session,
  // whose user cannot be read and so might be kai.
  EXPECT_FALSE(user.Logout("kai"));

  faulty.stuck = true;
  auto list = user.List();
  ASSERT_FALSE(list.status);
  EXPECT_EQ(list.status.error().Message(), "no resume handle");
  // A single "x" shows that the loop stopped after the first page instead of asking again with the
  // same handle.
  EXPECT_EQ(list.names, std::vector<std::string>{"x"}) << "what was read comes back too";
}

// An enumeration that breaks off after its first page returns that page with the failure.
TEST_F(UserPlatformTest, ListFailingMidwayReturnsTheNamesGatheredSoFar) {
  for (int i = 0; i < 60; ++i) Add("u" + std::to_string(i));
  // Read straight from the store to know exactly which names page one holds; List must return
  // these and no others.
  auto first = store().EnumUsers(host::kFilterNormalAccount, 0, host::kMaxPreferredLength);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, host::kErrorMoreData);
  FaultyAccounts faulty(store());
  faulty.later_pages_fail = true;
  UserPlatform user(faulty);
  auto list = user.List();
  ASSERT_FALSE(list.status);
  EXPECT_TRUE(list.status.error().Message().starts_with(
      "error fetching user entry, The RPC server is unavailable.:ret=1722"))
      << list.status.error().Message();
  EXPECT_EQ(list.names, first->names);
}

TEST_F(UserPlatformTest, CorruptStoreIsAClearErrorAndNothingIsLost) {
  Add("jo");
  // The text breaks off inside the users array, so it cannot be parsed as JSON.
  ASSERT_TRUE(host::WriteFileAtomic(root_ / "accounts.json", "{\"version\": 1, \"users\": [}"));
  auto list = user_->List();
  ASSERT_FALSE(list.status);
  EXPECT_TRUE(
      list.status.error().Message().starts_with("error fetching user entry, account store"));
  EXPECT_TRUE(list.status.error().HasCode(host::kErrorInvalidData));
  EXPECT_TRUE(list.names.empty());
  auto privilege = user_->GetPrivilege("jo");
  ASSERT_FALSE(privilege);
  // The message here is only the general one, so the code checked next is what tells a damaged
  // store from a missing account.
  EXPECT_EQ(privilege.error().Message(), "error fetching user entry");
  EXPECT_TRUE(privilege.error().HasCode(host::kErrorInvalidData)) << "the cause stays attached";
  auto exists = user_->IsExists("jo");
  ASSERT_FALSE(exists);  // "cannot tell", never "does not exist"
  // Writing calls must fail as well: saving over a store that could not be read would replace
  // whatever might still be recovered from it.
  EXPECT_FALSE(user_->SetEnabled("jo", true));
  EXPECT_FALSE(user_->Create(Ctx("kim", "", "general"), ""));
  // The file is compared byte for byte, after the failed reads and writes alike.
  EXPECT_EQ(*host::ReadSharedFile(root_ / "accounts.json"),
            std::optional<std::string>("{\"version\": 1, \"users\": [}"));
}

}  // namespace
}  // namespace q7::user_platform
