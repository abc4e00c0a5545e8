#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "lib/base/no_destructor.h"
#include "lib/handler/handler.h"
#include "lib/handler/locks.h"
#include "lib/handler/user.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/protocol.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"
#include "tests/support/handler_env.h"

namespace q7::handler {
namespace {

using namespace std::chrono_literals;

const std::string kService(user::context::kServiceAccountName);
using protocol::UserInfo;
using protocol::UserInfos;
using testing::HandlerTest;
using user::context::UserCtx;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testing::Env);

UserInfo Info(std::string id, std::string name, std::string salt = "s1",
              std::string status = "Active", std::string privilege = "general") {
  UserInfo u;
  u.UserID = std::move(id);
  u.Username = std::move(name);
  u.DisplayName = "Display " + u.Username;
  u.HashType = "pbkdf2-sha256";
  u.HashMeta = "iterations=1000";
  u.SrpVerifier = "v-" + salt;
  u.SrpSalt = std::move(salt);
  u.UserStatus = std::move(status);
  u.Privilege = std::move(privilege);
  u.Version = 1;
  return u;
}

// The login questions of these tests, on the program's conversation and flags.
login_manager::ILoginManager& Logins() {
  static NoDestructor<std::unique_ptr<login_manager::ILoginManager>> logins(
      login_manager::NewLoginManager(websocket::Conversation(), utils::Flags()));
  return **logins;
}

// The synchronisation on this program's stores, accounts and locks; it stops when `stopping`
// says so.
SyncEnv TestSyncEnv(std::function<bool()> stopping = [] { return false; }) {
  return {.random = db::RandomDb(),
          .verifier = [] { return db::VerifierDb(); },
          .users = user::Instance(),
          .sync_lock = user::SyncCritical(),
          .db_lock = db::DBCritical(),
          .logins = Logins(),
          .conversation = websocket::Conversation(),
          .flags = utils::Flags(),
          .activity = testing::Env::ActivityLog(),
          .stopping = std::move(stopping)};
}

// A user as an earlier answer left it in both stores.
void Store(const UserInfo& u, bool dirty = false) {
  const UserCtx ctx = protocol::prepareCtxFromUserInfo(u);
  ASSERT_TRUE(db::VerifierDb()->Insert(std::span(&ctx, 1)));
  db::RandomDbUserCtx r;
  r.UserID = u.UserID;
  r.Username = u.Username;
  r.FullName = u.DisplayName;
  r.PwDirty = dirty;
  r.SetStatus(u.UserStatus);
  ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&r, 1)));
}

bool InVerifier(const std::string& id) { return db::VerifierDb()->GetByUserID(id).has_value(); }
std::optional<db::RandomDbUserCtx> InRandom(const std::string& id) {
  db::RandomDbUserCtx r;
  if (!db::RandomDb().GetUser(id, {}, r)) return std::nullopt;
  return r;
}

void Apply(const UserInfos& infos, const SyncEnv& env = TestSyncEnv()) {
  auto json = protocol::Encode(infos);
  ASSERT_TRUE(json);
  User(env).Handle(*json);
}

UserInfos Answer(std::vector<UserInfo> users, std::vector<std::string> forbidden = {},
                 std::string id_type = "ID", std::vector<std::string> not_found = {}) {
  UserInfos a;
  a.Users = std::move(users);
  a.Forbidden = std::move(forbidden);
  a.NotFound = std::move(not_found);
  a.IDType = std::move(id_type);
  return a;
}

class SyncTest : public HandlerTest {
 protected:
  // A login waiting for `name`, its question already taken off the connection.
  std::future<Result<UserCtx>> Waiter(const std::string& name) {
    const std::size_t before = Logins().Pending();
    auto f = std::async(std::launch::async, [name] { return Logins().Request(name, 10s); });
    EXPECT_NE(session_.NextSent(), "");
    while (Logins().Pending() < before + 1) std::this_thread::yield();
    return f;
  }
  // The "user" questions the agent queued, as JSON.
  std::vector<nlohmann::json> Questions() {
    std::vector<nlohmann::json> out;
    while (auto m = session_.conn->written.Receive({}, 300ms)) {
      auto j = nlohmann::json::parse(*m);
      EXPECT_EQ(j["channel"], "user");
      out.push_back(j["data"]);
    }
    return out;
  }
};

TEST(PrivilegeTest, OnlyTheFourLoweringsCount) {
  struct Case {
    const char* local;
    const char* directory;
    bool lower;
  } cases[] = {
      {"administrator", "sudo", true},
      {"administrator", "general", true},
      {"sudo", "general", true},
      {"local_admin", "general", true},
      {"general", "administrator", false},
      {"sudo", "administrator", false},
      {"administrator", "administrator", false},
      {"local_admin", "sudo", false},
      {"Administrator", "general", false},  // exact texts only
      {"general", "general", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrivilegeLower(c.local, c.directory), c.lower) << c.local << " -> " << c.directory;
  }
}

TEST_F(SyncTest, ForbiddenKnownUserLosesStoresIsSignedOutDisabledAndItsLoginReleased) {
  Store(Info("a1", "alice"));
  AddAccount("alice");
  SignIn("alice");
  auto alice = Waiter("Alice");
  auto bob = Waiter("bob");

  Apply(Answer({}, {"a1", "unknown-id"}));

  EXPECT_FALSE(InVerifier("a1"));
  EXPECT_FALSE(InRandom("a1"));
  EXPECT_FALSE(SignedIn("alice"));
  EXPECT_FALSE(Enabled("alice"));
  EXPECT_TRUE(Account("alice"));  // the account and its profile stay
  auto r = alice.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(login_manager::ErrUserForbidden()));
  // The unknown identifier released nobody.
  EXPECT_EQ(bob.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out alice", "user_disabled alice"}));
  Logins().Done(protocol::prepareCtxFromUserInfo(Info("b1", "bob")), false);
  EXPECT_TRUE(bob.get());
}

// A known user the answer names by account name, under "notFound" or "forbidden" and in any
// letter case, loses its stored records and is signed out and disabled like one named by ID.
TEST_F(SyncTest, KnownUserNamedInvalidByUsernameLosesStoresAndIsDisabled) {
  struct Case {
    const char* what;
    std::vector<std::string> forbidden, not_found;
  };
  const Case cases[] = {{"forbidden", {"ALICE"}, {}}, {"not found", {}, {"Alice"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Store(Info("a1", "alice"));
    Store(Info("b1", "bob"));
    AddAccount("alice");
    AddAccount("bob");
    SignIn("alice");
    Apply(Answer({}, c.forbidden, "Username", c.not_found));
    EXPECT_FALSE(InVerifier("a1"));
    EXPECT_FALSE(InRandom("a1"));
    EXPECT_FALSE(SignedIn("alice"));
    EXPECT_FALSE(Enabled("alice"));
    EXPECT_TRUE(InVerifier("b1"));
    EXPECT_TRUE(Enabled("bob"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out alice", "user_disabled alice"}));
  }
}

// A pass that cannot list the local accounts ends with that failure before touching the
// stores: an empty listing taken for "no accounts" would drop every stored user.
TEST_F(SyncTest, AFailedAccountListingAbortsThePassAndDropsNobody) {
  Store(Info("a1", "alice"));
  AddAccount("alice");
  const auto file = testing::Env::root / "accounts.json";
  std::string saved;
  {
    std::ifstream in(file, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(saved.empty());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{ not json";
  for (bool local : {true, false})
    EXPECT_FALSE(AgentSyncService(TestSyncEnv()).SyncUser(local)) << local;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
  EXPECT_TRUE(InVerifier("a1"));
  EXPECT_TRUE(InRandom("a1"));
  EXPECT_TRUE(Questions().empty());
}

TEST_F(SyncTest, UnknownNameByUsernameStillReleasesItsLogin) {
  Store(Info("a1", "alice"));
  auto ghost = Waiter("ghost");
  Apply(Answer({}, {}, "Username", {"ghost"}));
  auto r = ghost.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(login_manager::ErrUserForbidden()));
  EXPECT_TRUE(InVerifier("a1"));
  EXPECT_TRUE(Events().empty());
}

TEST_F(SyncTest, RenameOntoATakenNameMovesTheUnrelatedAccountOutOfTheWay) {
  Store(Info("c1", "carol"));
  AddAccount("carol");
  AddAccount("dave");
  AddAccount("dave-1");
  SignIn("dave");
  const std::string carol_sid = Account("carol")->sid;
  const std::string dave_sid = Account("dave")->sid;

  Apply(Answer({Info("c1", "dave")}));

  ASSERT_TRUE(Account("dave"));
  EXPECT_EQ(Account("dave")->sid, carol_sid);
  ASSERT_TRUE(Account("dave-2"));
  EXPECT_EQ(Account("dave-2")->sid, dave_sid);
  EXPECT_FALSE(Account("carol"));
  EXPECT_FALSE(SignedIn("dave"));
  EXPECT_EQ(db::VerifierDb()->GetByUserID("c1")->Username, "dave");
  EXPECT_EQ(InRandom("c1")->Username, "dave");
  EXPECT_EQ(Account("dave")->full_name, "Display dave");
  const auto events = Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "user_renamed carol dave"), events.end());
}

// Renames that meet in one answer: each user keeps its own account (its SID) whatever names
// the others take or leave, as if the answer were applied one user at a time, and a later
// pass drops nobody.
TEST_F(SyncTest, RenamesMeetingInOneAnswerNeverMoveAnAccountToAnotherUser) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> stored;  // id, name (account exists)
    std::vector<std::pair<std::string, std::string>> answer;  // id, new name, in order
    std::map<std::string, std::string> final_names;           // id -> name of its account
  };
  const Case cases[] = {
      {"takes the name of a user renamed after it",
       {{"A", "xa"}, {"B", "yb"}},
       {{"A", "yb"}, {"B", "zb"}},
       {{"A", "yb"}, {"B", "zb"}}},
      {"takes the name of a user renamed before it",
       {{"A", "xa"}, {"B", "yb"}},
       {{"B", "zb"}, {"A", "yb"}},
       {{"A", "yb"}, {"B", "zb"}}},
      {"swap", {{"A", "xa"}, {"B", "yb"}}, {{"A", "yb"}, {"B", "xa"}}, {{"A", "yb"}, {"B", "xa"}}},
      {"cycle of three",
       {{"A", "xa"}, {"B", "yb"}, {"C", "zc"}},
       {{"A", "yb"}, {"B", "zc"}, {"C", "xa"}},
       {{"A", "yb"}, {"B", "zc"}, {"C", "xa"}}},
      {"letter case only, then a chain",
       {{"A", "xa"}, {"B", "yb"}},
       {{"A", "YB"}, {"B", "Xa"}},
       {{"A", "YB"}, {"B", "Xa"}}},
      {"one user twice", {{"A", "xa"}}, {{"A", "yb"}, {"A", "zb"}}, {{"A", "zb"}}},
      {"onto an excluded account", {{"A", "xa"}}, {{"A", "Guest"}}, {{"A", "xa"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    utils::Flags().Unset({utils::kServerConnected});
    ASSERT_TRUE(Account("guest"));  // built in
    const std::string guest_sid = Account("guest")->sid;
    std::map<std::string, std::string> sids;
    for (const auto& [id, name] : c.stored) {
      Store(Info(id, name));
      AddAccount(name);
      sids[id] = Account(name)->sid;
    }
    std::vector<UserInfo> users;
    for (const auto& [id, name] : c.answer) users.push_back(Info(id, name));
    Apply(Answer(users));
    // A local pass drops stored users without an account of their name: nobody may be lost.
    ASSERT_TRUE(AgentSyncService(TestSyncEnv()).SyncUser(true));

    for (const auto& [id, name] : c.final_names) {
      const auto account = Account(name);
      ASSERT_TRUE(account) << id << " has no account " << name;
      EXPECT_EQ(account->sid, sids[id]) << id << "'s account is not " << name;
      EXPECT_EQ(account->name, name);
      auto row = db::VerifierDb()->GetByUserID(id);
      ASSERT_TRUE(row) << id << " was dropped";
      EXPECT_TRUE(user::SameUsername(row->Username, name)) << row->Username;
    }
    EXPECT_EQ(Account("guest")->sid, guest_sid);
    std::vector<db::PendingRename> pending;
    ASSERT_TRUE(db::VerifierDb()->ListPendingRenames(pending));
    EXPECT_TRUE(pending.empty());
  }
}

// The process may end anywhere between the write of renamed users' rows (with their recorded
// renames) and the end of the account renames; the next pass finishes the renames before it
// reads the stores, so every user keeps its account and nobody is dropped.
TEST_F(SyncTest, NextPassFinishesTheRenamesAnEndedApplyLeft) {
  struct Case {
    const char* what;
    std::vector<std::string> accounts;  // the local accounts A's and B's accounts are called
  };
  const Case cases[] = {
      {"before any rename", {"xa", "yb"}},
      {"while B's account was moved aside", {"xa", "yb-1"}},
      {"after A's rename", {"yb", "yb-1"}},
      {"after both renames", {"yb", "zb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    utils::Flags().Unset({utils::kServerConnected});
    AddAccount(c.accounts[0]);
    AddAccount(c.accounts[1]);
    const std::string sid_a = Account(c.accounts[0])->sid;
    const std::string sid_b = Account(c.accounts[1])->sid;
    const UserCtx a = protocol::prepareCtxFromUserInfo(Info("A", "yb"));
    const UserCtx b = protocol::prepareCtxFromUserInfo(Info("B", "zb"));
    const UserCtx* rows[] = {&a, &b};
    const db::PendingRename renames[] = {{0, "A", sid_a, "xa", "yb"}, {0, "B", sid_b, "yb", "zb"}};
    ASSERT_TRUE(db::VerifierDb()->Insert(rows, renames));

    ASSERT_TRUE(AgentSyncService(TestSyncEnv()).SyncUser(true));

    ASSERT_TRUE(Account("yb"));
    EXPECT_EQ(Account("yb")->sid, sid_a);
    ASSERT_TRUE(Account("zb"));
    EXPECT_EQ(Account("zb")->sid, sid_b);
    EXPECT_TRUE(InVerifier("A"));
    EXPECT_TRUE(InVerifier("B"));
    std::vector<db::PendingRename> pending;
    ASSERT_TRUE(db::VerifierDb()->ListPendingRenames(pending));
    EXPECT_TRUE(pending.empty());
  }
}

TEST_F(SyncTest, ChangedSaltSignsOutMarksDirtyAndModifies_DisplayNameOnlyDoesNotSignOut) {
  Store(Info("e1", "erin"));
  Store(Info("f1", "frank"));
  AddAccount("erin");
  AddAccount("frank");
  SignIn("erin");
  SignIn("frank");
  UserInfo frank = Info("f1", "frank");
  frank.DisplayName = "Frank Renamed";

  Apply(Answer({Info("e1", "erin", "s2"), frank}));

  EXPECT_FALSE(SignedIn("erin"));
  EXPECT_TRUE(InRandom("e1")->PwDirty);
  EXPECT_EQ(db::VerifierDb()->GetByUserID("e1")->SrpSalt, "s2");
  EXPECT_EQ(Account("erin")->full_name, "Display erin");
  EXPECT_TRUE(SignedIn("frank"));
  EXPECT_FALSE(InRandom("f1")->PwDirty);
  EXPECT_EQ(Account("frank")->full_name, "Frank Renamed");
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out erin"}));

  // The dirty mark stays set when the next answer brings nothing new.
  Apply(Answer({Info("e1", "erin", "s2")}));
  EXPECT_TRUE(InRandom("e1")->PwDirty);
}

// The answer's rows are written together; a row a store refuses costs only its own user:
// refused by the random store, the user is skipped before the verifier store; refused by the
// verifier store, it keeps its random-key record; neither has its account changed.
TEST_F(SyncTest, AStoreRefusingOneUserSkipsOnlyThatUser) {
  for (const char* name : {"amy", "badv", "badr", "dan"}) AddAccount(name);
  struct Refusals {
    Refusals() {
      const std::string v[] = {
          "CREATE TRIGGER refuse_v BEFORE INSERT ON user_table WHEN NEW.userid = 'b1' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"};
      const std::string r[] = {
          "CREATE TRIGGER refuse_r BEFORE INSERT ON user WHEN NEW.userid = 'c1' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"};
      EXPECT_TRUE(db::VerifierDb()->ExecSqls(v));
      EXPECT_TRUE(db::RandomDb().ExecSqls(r));
    }
    ~Refusals() {
      const std::string v[] = {"DROP TRIGGER refuse_v;"};
      const std::string r[] = {"DROP TRIGGER refuse_r;"};
      EXPECT_TRUE(db::VerifierDb()->ExecSqls(v));
      EXPECT_TRUE(db::RandomDb().ExecSqls(r));
    }
  } refusals;

  Apply(Answer({Info("a1", "amy"), Info("b1", "badv"), Info("c1", "badr"), Info("d1", "dan")}));

  for (const char* id : {"a1", "d1"}) {
    EXPECT_TRUE(InVerifier(id)) << id;
    EXPECT_TRUE(InRandom(id)) << id;
  }
  EXPECT_EQ(Account("amy")->full_name, "Display amy");
  EXPECT_EQ(Account("dan")->full_name, "Display dan");
  EXPECT_FALSE(InVerifier("b1"));
  EXPECT_TRUE(InRandom("b1"));
  EXPECT_EQ(Account("badv")->full_name, "");
  EXPECT_FALSE(InVerifier("c1"));
  EXPECT_FALSE(InRandom("c1"));
  EXPECT_EQ(Account("badr")->full_name, "");
  const std::string log = websocket::testing::ReadLog(testing::Env::root);
  EXPECT_NE(log.find("fail to insert into verifier db"), std::string::npos);
  EXPECT_NE(log.find("fail to insert into random db"), std::string::npos);
}

TEST_F(SyncTest, StatusOtherThanActiveSignsOutOnEveryAnswer) {
  Store(Info("g1", "gina", "s1", "Staged"));
  AddAccount("gina");
  for (int i = 0; i < 2; ++i) {
    SignIn("gina");
    Apply(Answer({Info("g1", "gina", "s1", "Staged")}));
    EXPECT_FALSE(SignedIn("gina")) << i;
  }
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out gina", "user_signed_out gina"}));
  ClearActivity();
  // "Disabled" also disables the account and says so.
  Apply(Answer({Info("g1", "gina", "s1", "Disabled")}));
  EXPECT_FALSE(Enabled("gina"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"user_signed_out gina", "user_disabled gina"}));
}

TEST_F(SyncTest, LoweredPrivilegeSignsOutAndIsRecorded) {
  Store(Info("h1", "hank", "s1", "Active", "administrator"));
  AddAccount("hank", /*admin=*/true);
  SignIn("hank");
  Apply(Answer({Info("h1", "hank", "s1", "Active", "general")}));
  EXPECT_FALSE(SignedIn("hank"));
  EXPECT_EQ(user::GetPrivilege("hank").value_or(""), "general");
  ASSERT_EQ(Activity().size(), 2u);
  EXPECT_EQ(Activity()[1].Event, "user_privilege_changed");
  EXPECT_EQ(Activity()[1].DisplayArgs[1], "admin");
  EXPECT_EQ(Activity()[1].DisplayArgs[2], "general user");
}

TEST_F(SyncTest, ExcludedAccountsAreNeverTouchedButTheirLoginsAreReleased) {
  // The built-in "Guest" exists on every machine; enable it so a change would show.
  ASSERT_TRUE(platform::LocalAccounts().SetUserFlags(
      "Guest", Account("Guest")->flags & ~platform::kUfAccountDisable));
  AddAccount(kService, true, true);
  SignIn("Guest");
  auto guest = Waiter("guest");
  auto service = Waiter("VELMQ7IAACCOUNT");
  auto guest_forbidden = Waiter("Guest");
  (void)guest_forbidden;  // released together with `guest`, by the first Done on the name

  Apply(Answer({Info("x1", "guest", "s1", "Disabled"), Info("x2", kService, "s1", "Staged")}));

  EXPECT_TRUE(SignedIn("Guest"));
  EXPECT_TRUE(Enabled("Guest"));
  EXPECT_TRUE(Enabled(kService));
  EXPECT_EQ(user::GetPrivilege(kService).value_or(""), "administrator");
  EXPECT_FALSE(InVerifier("x1"));
  EXPECT_FALSE(InRandom("x2"));
  auto g = guest.get();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->UserID, "x1");
  auto s = service.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "x2");
  EXPECT_TRUE(Events().empty());

  // Named as forbidden: released as forbidden, still untouched.
  auto again = Waiter("guest");
  Apply(Answer({}, {"Guest"}, "Username"));
  auto r = again.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(login_manager::ErrUserForbidden()));
  EXPECT_TRUE(Enabled("Guest"));
}

TEST_F(SyncTest, BadAnswersAreDroppedWholesale) {
  Store(Info("a1", "alice"));
  AddAccount("alice");
  for (const char* bad : {"not json", R"({"users": "alice"})", R"({"users": [{"id": 5}]})",
                          R"({"forbidden": [1], "idType": "ID"})", "[]"}) {
    User(TestSyncEnv()).Handle(bad);
  }
  EXPECT_TRUE(InVerifier("a1"));
  EXPECT_TRUE(Enabled("alice"));
  EXPECT_NE(websocket::testing::ReadLog(testing::Env::root).find("fail to parse user"),
            std::string::npos);
  // An unknown identifier type names nobody.
  Apply(Answer({}, {"a1"}, "Email"));
  EXPECT_TRUE(InVerifier("a1"));
}

TEST_F(SyncTest, RemotePassDropsUsersWithoutAccountThenAsksByIdAndByName) {
  Store(Info("a1", "alice"));
  Store(Info("z1", "zed"));  // its local account was deleted
  AddAccount("alice");
  AddAccount("newbie");
  AddAccount(kService, true);  // with the built-in "Guest": never asked about
  AgentSyncService sync(TestSyncEnv());
  ASSERT_TRUE(sync.SyncUser(false));
  EXPECT_FALSE(InVerifier("z1"));
  EXPECT_FALSE(InRandom("z1"));
  auto q = Questions();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], nlohmann::json::parse(R"({"users":[{"id":"a1","version":1}],"idType":"ID"})"));
  EXPECT_EQ(
      q[1],
      nlohmann::json::parse(
          R"({"users":[{"id":"Administrator","version":0},{"id":"newbie","version":0}],"idType":"Username"})"));
}

// An apply cut short between the two stores' writes leaves random-key records without their
// verifier rows: the next remote pass asks about them, and the answer completes each user or,
// when the directory no longer has it, removes the record.
TEST_F(SyncTest, RemotePassAsksAgainAboutUsersHeldByTheRandomStoreOnly) {
  Store(Info("a1", "alice"));
  AddAccount("alice");
  for (const char* id : {"h1", "h2"}) {
    db::RandomDbUserCtx r;
    r.UserID = id;
    r.Username = std::string("half-") + id;
    r.PwDirty = true;
    ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&r, 1)));
  }
  AgentSyncService sync(TestSyncEnv());
  ASSERT_TRUE(sync.SyncUser(false));
  auto q = Questions();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(
      q[0],
      nlohmann::json::parse(
          R"({"users":[{"id":"a1","version":1},{"id":"h1","version":0},{"id":"h2","version":0}],"idType":"ID"})"));

  Apply(Answer({Info("h1", "half-h1")}, {}, "ID", {"h2"}));
  EXPECT_TRUE(InVerifier("h1"));
  ASSERT_TRUE(InRandom("h1"));
  EXPECT_TRUE(InRandom("h1")->PwDirty);
  EXPECT_FALSE(InRandom("h2"));
  EXPECT_TRUE(InVerifier("a1"));
}

TEST_F(SyncTest, LocalPassTurnsRemoteForANewAccountWhileConnected) {
  Store(Info("a1", "alice"));
  AddAccount("alice", false, true, "stale");
  AgentSyncService sync(TestSyncEnv());

  // Not connected: a local pass applies the stored data and takes no snapshot.
  utils::Flags().Unset({utils::kServerConnected});
  ASSERT_TRUE(sync.SyncUser(true));
  EXPECT_EQ(Account("alice")->full_name, "Display alice");
  EXPECT_TRUE(Questions().empty());

  // Connected, with accounts no snapshot holds yet: a remote pass, snapshot taken.
  utils::Flags().Set({utils::kServerConnected});
  ASSERT_TRUE(platform::LocalAccounts().SetFullName("alice", "stale"));
  ASSERT_TRUE(sync.SyncUser(true));
  EXPECT_EQ(Questions().size(), 2u);  // alice by ID, the built-in Administrator by name
  EXPECT_EQ(Account("alice")->full_name, "stale");  // no Modify in a remote pass

  // Nothing new: a local pass.
  ASSERT_TRUE(sync.SyncUser(true));
  EXPECT_TRUE(Questions().empty());
  EXPECT_EQ(Account("alice")->full_name, "Display alice");

  // A new account: remote again, then local once it is in the snapshot.
  AddAccount("bob");
  ASSERT_TRUE(sync.SyncUser(true));
  EXPECT_EQ(Questions().size(), 2u);  // alice by ID, Administrator and bob by name
  ASSERT_TRUE(sync.SyncUser(true));
  EXPECT_TRUE(Questions().empty());

  // The snapshot belongs to the service that took it: a fresh one starts without.
  AgentSyncService fresh(TestSyncEnv());
  ASSERT_TRUE(fresh.SyncUser(true));
  EXPECT_EQ(Questions().size(), 2u);
}

TEST_F(SyncTest, AnswerWaitsForTheDatabaseLockAndReleasesTheSyncLockWhenItCannotHaveIt) {
  Store(Info("a1", "alice"));
  std::promise<void> held, release;
  std::jthread holder([&] {
    ASSERT_TRUE(utils::EnterCritical(db::DBCritical(), 1s, [] { return false; }));
    held.set_value();
    release.get_future().wait();
    (void)utils::LeaveCritical(db::DBCritical());
  });
  held.get_future().wait();
  Apply(Answer({}, {"a1"}));  // gives up after 5 seconds
  EXPECT_TRUE(InVerifier("a1"));
  EXPECT_TRUE(utils::EnterCritical(user::SyncCritical(), 0ms, [] { return false; }));
  EXPECT_TRUE(utils::LeaveCritical(user::SyncCritical()));
  release.set_value();
  holder.join();
  EXPECT_NE(websocket::testing::ReadLog(testing::Env::root).find("lock db.DBCritical"),
            std::string::npos);
}

// Both stores' users by id: the username each holds ("" when the other store lacks the user).
struct StoredUsers {
  std::map<std::string, std::string> verifier, random;
};
StoredUsers ReadStores() {
  StoredUsers out;
  std::vector<UserCtx> v;
  EXPECT_TRUE(db::VerifierDb()->ListUsers(v));
  for (const auto& u : v) out.verifier[u.UserID] = u.Username;
  std::vector<db::RandomDbUserCtx> r;
  EXPECT_TRUE(db::RandomDb().ListUsers(r));
  for (const auto& u : r) out.random[u.UserID] = u.Username;
  return out;
}

// How often an apply ended early because the service was stopping.
std::size_t EarlyEnds() {
  const std::string log = websocket::testing::ReadLog(testing::Env::root);
  std::size_t n = 0;
  for (auto at = log.find("ended early, service is stopping"); at != std::string::npos;
       at = log.find("ended early, service is stopping", at + 1)) {
    ++n;
  }
  return n;
}

// A stop while a long apply runs (an answer's valid users, its forbidden users, a local pass):
// the apply ends at the first stop check after the service context was cancelled, every user
// it got to is whole in both stores and in its account, both locks are free, and the same
// apply run again completes the rest.
TEST_F(SyncTest, StopEndsALongApplyBetweenWholeUsersAndTheNextApplyCompletesIt) {
  constexpr int kMany = static_cast<int>(internal::kApplyBatch) + 100;  // more than one batch
  const auto name = [](const char* prefix, int i) { return fmt::format("{}{:03}", prefix, i); };
  struct Case {
    const char* what;
    std::size_t total;  // users the apply has to do
    int stop_at;        // the stop check at which the stop arrives
    std::function<void()> setup;
    std::function<void()> run;
    // Checks the stores and accounts; `complete` after the second run. Returns the users done.
    std::function<std::size_t(bool complete)> check;
  };
  std::vector<UserInfo> many;
  for (int i = 0; i < kMany; ++i) many.push_back(Info(name("u", i), name("user", i)));
  // The stop arrives while a step is applied; the apply looks at it right after, at stop
  // check `stop_at` (never when 0). Entering SyncCritical and DBCritical asks first: the
  // apply's own checks start at the third.
  int checks = 0;
  int stop_at = 0;
  const SyncEnv env = TestSyncEnv([&] { return ++checks >= stop_at && stop_at > 0; });
  const Case cases[] = {
      {"answer", kMany, 3,
       [&] {
         AddAccount("user000", false, true, "stale");
         AddAccount(name("user", kMany - 1), false, true, "stale");
       },
       [&] { Apply(Answer(many), env); },
       [&](bool complete) {
         const auto s = ReadStores();
         EXPECT_EQ(s.verifier, s.random);  // no user held by one store only
         EXPECT_EQ(Account("user000")->full_name, "Display user000");
         const std::string last = name("user", kMany - 1);
         EXPECT_EQ(Account(last)->full_name, complete ? "Display " + last : "stale");
         return s.verifier.size();
       }},
      {"forbidden users", 5, 3,
       [&] {
         for (int i = 0; i < 5; ++i) Store(Info(name("f", i), name("gone", i)));
       },
       [&] {
         std::vector<std::string> ids;
         for (int i = 0; i < 5; ++i) ids.push_back(name("f", i));
         Apply(Answer({}, ids), env);
       },
       [&](bool) {
         const auto s = ReadStores();
         EXPECT_EQ(s.verifier, s.random);
         return 5 - s.verifier.size();
       }},
      // The walk over the stored users for stale ones takes the four checks after the locks'.
      {"local pass", 5, 7,
       [&] {
         utils::Flags().Unset({utils::kServerConnected});
         for (int i = 0; i < 5; ++i) {
           Store(Info(name("l", i), name("local", i)));
           AddAccount(name("local", i), false, true, "stale");
         }
       },
       [&] { ASSERT_TRUE(AgentSyncService(env).SyncUser(true)); },
       [&](bool) {
         std::size_t modified = 0;
         for (int i = 0; i < 5; ++i) modified += Account(name("local", i))->full_name != "stale";
         return modified;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.setup();
    const std::size_t logged = EarlyEnds();
    checks = 0;
    stop_at = c.stop_at;
    c.run();
    stop_at = 0;
    EXPECT_EQ(checks, c.stop_at) << "the apply went on after the stop";
    const std::size_t done = c.check(false);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, c.total);
    EXPECT_EQ(EarlyEnds(), logged + 1);
    // Both locks were released on the way out: another thread takes them at once.
    EXPECT_TRUE(std::async(std::launch::async, [] {
                  return internal::CriticalSections(TestSyncEnv(), /*with_sync=*/true).Held();
                }).get());

    c.run();
    EXPECT_EQ(c.check(true), c.total);
  }
}

TEST_F(SyncTest, UserChangeAsksAboutTheChangedUser) {
  Store(Info("a1", "alice"));
  AddAccount("bob");
  ASSERT_TRUE(Account("guest"));  // built in: a changed "GUEST" exists locally
  AddAccount(kService, true);     // exists locally too, and is never asked about either
  struct Case {
    std::string data;
    const char* question;  // "" when nothing is asked
  } cases[] = {
      {R"({"id":"a1","username":"alice","event":"updated"})",
       R"({"users":[{"id":"a1","version":1}],"idType":"ID"})"},
      {R"({"id":"b1","username":"bob"})",
       R"({"users":[{"id":"bob","version":0}],"idType":"Username"})"},
      {R"({"id":"c1","username":"nobody"})", ""},
      {R"({"id":"g1","username":"guest"})", ""},
      {R"({"id":"g2","username":"GUEST"})", ""},  // letter case ignored, as everywhere
      {R"({"id":"s1","username":")" + kService + R"("})", ""},
      {R"({"id":7})", ""},
  };
  for (const auto& c : cases) {
    UserChange(TestSyncEnv()).Handle(c.data);
    auto q = Questions();
    if (*c.question == 0) {
      EXPECT_TRUE(q.empty()) << c.data;
    } else {
      ASSERT_EQ(q.size(), 1u) << c.data;
      EXPECT_EQ(q[0], nlohmann::json::parse(c.question)) << c.data;
    }
  }
}

TEST_F(SyncTest, GroupChangeRunsARemotePass) {
  struct Counting : ISyncService {
    Status SyncUser(bool local_only) override {
      calls.push_back(local_only);
      return {};
    }
    std::vector<bool> calls;
  };
  auto sync = std::make_shared<Counting>();
  GroupChange handler(sync);
  handler.Handle(R"({"event":"x","meta":"y","version":3})");
  handler.Handle(R"({"version":"three"})");  // undecodable: dropped
  EXPECT_EQ(sync->calls, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace q7::handler
