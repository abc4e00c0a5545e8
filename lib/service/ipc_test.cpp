// The pipe server over a real Unix socket with real SQLCipher stores in a throw-away host root:
// the SRP handshake as the logon component meets it, the route preconditions, and what bad
// input and departing clients may and may not do. The directory is replaced by a scripted
// login manager; the logon component by its client library.
#include "lib/service/ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/activity/activity.h"
#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/no_destructor.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/master_key.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/session_key.h"
#include "lib/ipc/srp_handshake.h"
#include "lib/logger/logger.h"
#include "lib/logger/report.h"
#include "lib/login_manager/login_manager.h"
#include "lib/logon/logon_client.h"
#include "lib/srp/srp.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"
#include "platform/testing/temp_host_root.h"

namespace q7::service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using user::context::UserCtx;
using namespace std::chrono_literals;

constexpr int kIterations = 1;  // the key derivation's cost is not what these tests measure

// The directory's answers, scripted per user name (letter case ignored).
class ScriptedLogin final : public login_manager::ILoginManager {
 public:
  Result<UserCtx> Request(std::string_view name, std::chrono::milliseconds) override {
    ++requests;
    std::lock_guard lock(m_);
    auto it = answers_.find(AsciiLower(name));
    if (it == answers_.end()) return login_manager::ErrUserForbidden();
    return it->second;
  }
  void Done(const UserCtx&, bool) override {}
  std::size_t Pending() override { return 0; }
  void Answer(std::string_view name, Result<UserCtx> answer) {
    std::lock_guard lock(m_);
    answers_.insert_or_assign(AsciiLower(name), std::move(answer));
  }
  std::atomic<int> requests{0};

 private:
  std::mutex m_;
  std::map<std::string, Result<UserCtx>> answers_;
};

// The activity log of the pipe's "add_activity" (these tests keep no activity store).
activity::Recorder& Activity() {
  static activity::Recorder recorder(db::ActivityDb(), utils::ProcessSettings(), "test-host");
  return recorder;
}

// The channels of the pipe's account actions in these tests.
channel_manager::Channels& Channels() {
  static NoDestructor<channel_manager::Channels> channels(websocket::Conversation(),
                                                          utils::Flags());
  return *channels;
}

// The log-report state "check_login" arms in these tests.
logger::LogReportState& LogReport() {
  static logger::LogReportState state;
  return state;
}

// The pipe's environment of these tests: the process-wide stores the suite opens (the verifier
// store's clean-up reaches them too), with the test's own login manager, flags and service.
ipc::PipeEnv TestEnv(login_manager::ILoginManager& logins,
                     utils::FlagWatcher& flags = utils::Flags(),
                     const Context& service = utils::ServiceContext()) {
  return {.random = db::RandomDb(),
          .verifier = [] { return db::VerifierDb(); },
          .db_lock = db::DBCritical(),
          .users = user::Instance(),
          .logins = logins,
          .channels = Channels(),
          .conversation = websocket::Conversation(),
          .flags = flags,
          .master_key = crypto::ProcessMasterKey(),
          .tenant_key = [] { return std::string("tenant-key"); },
          .service = service,
          .settings = utils::ProcessSettings(),
          .log_report = LogReport(),
          .activity = Activity()};
}

// A handler that counts its calls and answers what it is told.
struct Counting final : ipc::handler::Stateless {
  explicit Counting(std::string answer = "{}") : answer(std::move(answer)) {}
  ipc::Response Handle(std::string&) override {
    ++calls;
    ipc::Response r;
    r.SetData(true, answer);
    return r;
  }
  std::atomic<int> calls{0};
  std::string answer;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What to send in place of the honest client's messages 3, 5 and 7.
struct Script {
  std::optional<std::string> frame3, frame5, frame7;
  std::optional<Bytes> a;
  std::optional<bool> check;
};

template <class F>
Script With(F change) {
  Script s;
  change(s);
  return s;
}

class IpcServerTest : public ::testing::Test {
 protected:
  // One host root and one pair of stores for the suite: the stores are process-wide.
  static void SetUpTestSuite() {
    root_ = new platform::testing::TempHostRoot("ipc");
    fs::create_directories(*utils::GetDataFolder());
    logger::ResetLogPathAndLogLevel(root_->Path() / "service.log",
                                    root_->Path() / "component.debug");
    std::uint8_t r[32];
    ASSERT_TRUE(crypto::RandomBytes(r));
    rkey_ = new crypto::Protector();
    ASSERT_TRUE(rkey_->Set(r));
    ASSERT_TRUE(db::RandomDb().InitWithPath((root_->Path() / "random.db").string()));
    ASSERT_TRUE(db::VerifierDb()->InitWithPath(*rkey_, (root_->Path() / "verifier.db").string()));
  }
  static void TearDownTestSuite() {
    (void)db::DestroyVerifierDb();
    delete rkey_;
    delete root_;
  }

  void SetUp() override {
    utils::Flags().Unset({utils::kVerifierStoreReady, utils::kServerConnected});
  }

  void TearDown() override {
    if (server_) (void)server_->Close();
    serving_ = {};
    (void)db::RandomDb().DeleteAllUsers();
    (void)db::VerifierDb()->DeleteAll();
    // Nothing the handshake guards ever reaches the log.
    const std::string log = ReadAll(root_->Path() / "service.log");
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    for (const auto& v : verifiers_) EXPECT_EQ(log.find(v), std::string::npos);
  }

  void Start(std::shared_ptr<ipc::Router> routes, const IpcLimits& limits = {}) {
    auto s = IpcServer::newIpcServer(
        ipc::kPipeName, std::move(routes),
        [this](std::string_view data, ipc::ChannelPipe& ch) {
          auto sealing = ipc::SrpHandshake(data, ch, env_);
          if (sealing) ++server_sealed_;
          return sealing;
        },
        limits);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    serving_ = std::jthread([this] {
      while (server_->Handle()) {
      }
    });
  }

  // The server with its own pool of ephemerals, as the agent runs it; `empty_` replaces that
  // pool when set.
  void StartPooled(std::shared_ptr<ipc::Router> routes) {
    auto s =
        IpcServer::newIpcServer(ipc::kPipeName, std::move(routes),
                                PooledAuthFunc([this](std::string_view data, ipc::ChannelPipe& ch,
                                                      ipc::EphemeralPool& pool) {
                                  return ipc::SrpHandshake(data, ch, env_, empty_ ? empty_ : &pool);
                                }));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_NE(server_->Ephemerals(), nullptr);
    ASSERT_TRUE(server_->Ephemerals()->WaitFull(60s));
    serving_ = std::jthread([this] {
      while (server_->Handle()) {
      }
    });
  }

  std::unique_ptr<logon::Client> Connect() {
    auto c = logon::Client::Connect();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // A directory user with a verifier for kPassword, as the directory would answer it.
  UserCtx User(std::string name, std::string status, std::string salt_hex = {}) {
    UserCtx u;
    u.UserID = "id-" + name;
    u.Username = name;
    u.DisplayName = name + " display";
    u.HashType = std::string(logon::kHashType);
    u.HashMeta = "iterations=" + std::to_string(kIterations);
    u.UserStatus = std::move(status);
    if (salt_hex.empty()) {
      auto v = logon::MakeVerifier(kPassword, kIterations);
      u.SrpSalt = v->srpSalt;
      u.SrpVerifier = v->srpVerifier;
    } else {
      // The client derives x from the salt bytes it is sent: the minimal form.
      u.SrpSalt = salt_hex;
      auto v =
          logon::VerifierFor(kPassword, srp::NumberFromString(salt_hex)->ToBytes(), kIterations);
      u.SrpVerifier = *v;
    }
    verifiers_.push_back(u.SrpVerifier);
    return u;
  }

  // Stores the user locally, as a synchronisation would have.
  void StoreLocally(const UserCtx& u) {
    db::RandomDbUserCtx r;
    r.UserID = u.UserID;
    r.Username = u.Username;
    r.SetStatus(u.UserStatus);
    ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&r, 1)));
    ASSERT_TRUE(db::VerifierDb()->Insert(std::span(&u, 1)));
  }

  // The client side of "auth" message by message, with the replacements of `s`.
  std::vector<logon::Reply> RunAuth(logon::Client& c, std::string_view name,
                                    std::string_view password, const Script& s = {}) {
    std::vector<logon::Reply> replies;
    auto step = [&](const std::string& frame) {
      auto r = c.Exchange(frame);
      EXPECT_TRUE(r) << r.error().Message();
      if (r) replies.push_back(*r);
      return r && r->success;
    };
    if (!step(json{{"action", "auth"}, {"data", {{"username", name}}}}.dump())) return replies;
    const json info = json::parse(replies.back().json);
    const auto salt = *Base64Decode(info["s_base64"].get<std::string>());
    const std::string id = info["user_id"];
    auto x = logon::DeriveX(info["hash_type"].get<std::string>(),
                            info["hash_meta"].get<std::string>(), password, salt);
    auto made =
        srp::NewSRPClient(*srp::GetGroup(3), *x, srp::Number::FromHex(srp::kHandshakeMultiplier));
    auto& client = *made.srp;
    const Bytes a = s.a ? *s.a : client.EphemeralPublic()->ToBytes();
    if (!step(s.frame3.value_or(json{{"A_base64", Base64Encode(a)}}.dump()))) {
      return replies;
    }
    const json b = json::parse(replies.back().json);
    EXPECT_TRUE(client.SetOthersPublic(
        srp::Number::FromBytes(*Base64Decode(b["B_base64"].get<std::string>()))));
    EXPECT_TRUE(client.Key());
    EXPECT_TRUE(client.M(salt, id));
    auto proof = client.ClientProof();
    if (!step(s.frame5.value_or(json{{"M_base64", Base64Encode(*proof)}}.dump()))) {
      return replies;
    }
    const json m = json::parse(replies.back().json);
    const bool proved =
        client.GoodServerProof(salt, id, *Base64Decode(m["server_M_base64"].get<std::string>()));
    EXPECT_TRUE(proved);
    step(s.frame7.value_or(json{{"check", s.check.value_or(proved)}}.dump()));
    return replies;
  }

  static constexpr std::string_view kPassword = "correct horse battery staple";
  static inline platform::testing::TempHostRoot* root_ = nullptr;
  static inline crypto::Protector* rkey_ = nullptr;
  ScriptedLogin login_;
  const ipc::PipeEnv env_ = TestEnv(login_);
  std::unique_ptr<IpcServer> server_;
  std::jthread serving_;
  std::atomic<int> server_sealed_{0};
  std::vector<std::string> verifiers_;
  ipc::EphemeralPool* empty_ = nullptr;  // set before StartPooled's server runs a handshake
};

TEST_F(IpcServerTest, CorrectPasswordSealsTheConnectionWithTheSameKeyOnBothSides) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  auto c = Connect();
  const auto replies = RunAuth(*c, "alice", kPassword);
  ASSERT_EQ(replies.size(), 4u);
  for (const auto& r : replies) {
    EXPECT_TRUE(r.success) << r.json;
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.json, ::testing::HasSubstr(R"("error":{"code":0,"reason":"")"));
  }
  const json first = json::parse(replies[0].json);
  EXPECT_EQ(first["user_id"], "id-alice");
  EXPECT_EQ(first["hash_type"], "pbkdf2-sha256");

  // The client library seals its side too: a sealed request is answered in a box the
  // client's key opens, and a second auth runs over the sealed channel...
  c = Connect();
  ASSERT_TRUE(c->Auth("alice", kPassword));
  ASSERT_TRUE(c->Sealed());
  auto again = c->Auth("alice", kPassword);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->success);
  auto ready = c->Send("check_websocket_connected", "{}");
  ASSERT_TRUE(ready) << ready.error().Message();
  EXPECT_EQ(json::parse(ready->json)["data"]["ready"], false);
  EXPECT_EQ(server_sealed_, 3);  // recorded before this connection's next request ran
  // ...and a plain frame no longer reads as a request: it ends the connection unanswered.
  const std::string plain =
      R"({"action":"check_master_key","data":{}})" + std::string(ipc::kFrameDelimiter);
  ASSERT_TRUE(c->Connection().Write(AsBytes(plain)));
  auto after = c->Channel().Read();
  EXPECT_TRUE(!after || !*after);
}

TEST_F(IpcServerTest, RefusedStepsAnswerWithTheirCodeAndLeaveTheConnectionPlainAndUsable) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  struct Case {
    const char* name;
    std::string password;
    Script script;
    std::size_t replies;  // the failing step's reply is the last
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong password", "wrong", {}, 3, 3, "challenge failed"},
      {"check false", std::string(kPassword), With([](Script& s) { s.check = false; }), 4, 1,
       "srp validation failed"},
      {"A = 0", std::string(kPassword), With([](Script& s) { s.a = Bytes{0}; }), 2, 1,
       "set partial key failed"},
      {"A = N", std::string(kPassword),
       With([](Script& s) { s.a = srp::GetGroup(3)->n.ToBytes(); }), 2, 1,
       "set partial key failed"},
      {"not JSON as message 3", std::string(kPassword), With([](Script& s) { s.frame3 = "A=1"; }),
       2, 2, "parse request failed"},
      {"not JSON as message 5", std::string(kPassword),
       With([](Script& s) { s.frame5 = "\x01\x02"; }), 3, 2, "parse request failed"},
      {"not JSON as message 7", std::string(kPassword),
       With([](Script& s) { s.frame7 = "{check"; }), 4, 2, "parse request failed"},
      {"wrong type as message 7", std::string(kPassword),
       With([](Script& s) { s.frame7 = R"({"check":"yes"})"; }), 4, 2, "parse request failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    const auto replies = RunAuth(*c, "alice", tc.password, tc.script);
    ASSERT_EQ(replies.size(), tc.replies);
    EXPECT_FALSE(replies.back().success);
    EXPECT_EQ(replies.back().code, tc.code);
    EXPECT_EQ(replies.back().reason, tc.reason);
    EXPECT_FALSE(json::parse(replies.back().json).contains("server_M_base64"));
    // Still plain, still served.
    EXPECT_FALSE(c->Sealed());
    auto next = c->Send("check_master_key", "{}");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->success) << next->json;
  }
}

// A user record whose verifier does not read: B goes out empty and the run fails at message 6.
TEST_F(IpcServerTest, AUserWithoutAUsableVerifierFailsAtTheKey) {
  Start(getIpcRouteMap("approved", env_));
  UserCtx u = User("bob", "Active");
  u.SrpVerifier = "not hex";
  login_.Answer("bob", u);
  auto c = Connect();
  auto info = c->Exchange(R"({"action":"auth","data":{"username":"bob"}})");
  ASSERT_TRUE(info && info->success);
  auto client = srp::NewSRPClient(*srp::GetGroup(3), srp::Number(7),
                                  srp::Number::FromHex(srp::kHandshakeMultiplier));
  const std::string a = Base64Encode(client.srp->EphemeralPublic()->ToBytes());
  auto b = c->Exchange(json{{"A_base64", a}}.dump());
  ASSERT_TRUE(b && b->success);
  const json b_json = json::parse(b->json);
  EXPECT_TRUE(b_json["B_base64"].is_null() || b_json["B_base64"] == "") << b->json;
  auto m = c->Exchange(json{{"M_base64", Base64Encode(Bytes(32, 1))}}.dump());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->success);
  EXPECT_EQ(m->code, 1);
  EXPECT_EQ(m->reason, "get session key failed");
  EXPECT_FALSE(json::parse(m->json).contains("server_M_base64"));
  EXPECT_FALSE(c->Sealed());
  auto next = c->Send("check_master_key", "{}");
  ASSERT_TRUE(next && next->success);
}

TEST_F(IpcServerTest, UserLookupOutcomesGiveTheirCodes) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("disabled", User("disabled", "Disabled"));
  login_.Answer("staged", User("staged", "Staged"));
  login_.Answer("pending", User("pending", "PasswordPending"));
  login_.Answer("odd", User("odd", "Suspended"));
  login_.Answer("blank", User("blank", ""));
  login_.Answer("expired", User("expired", "PasswordExpired"));
  login_.Answer("broken", login_manager::ErrInternal());
  login_.Answer("late", login_manager::ErrLoginRequestTimeout());
  struct Case {
    const char* name;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"disabled", 8, "user disabled"},
      {"staged", 9, "user staged"},
      {"pending", 10, "user password pending"},
      {"odd", 7, "unknown user status (Suspended)"},
      {"blank", 7, "unknown user status ()"},
      {"nobody", 5, "request server failed"},  // the directory forbids or does not know
      {"broken", 1, "request server failed"},
      {"late", 6, "request server failed"},  // no answer, and no local store to fall back on
      {"expired", 0, ""},                    // may sign in
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    const auto replies = RunAuth(*c, tc.name, kPassword);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().code, tc.code);
    EXPECT_EQ(replies.back().reason, tc.reason);
    EXPECT_EQ(replies.size(), tc.code == 0 ? 4u : 1u);
  }

  // The excluded accounts are refused in any letter case without asking the directory.
  login_.requests = 0;
  for (const char* name : {"GUEST", "Velmq7iaAccount"}) {
    auto c = Connect();
    const auto replies = RunAuth(*c, name, kPassword);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 5);
  }
  EXPECT_EQ(login_.requests, 0);

  // Unreadable auth data.
  auto c = Connect();
  for (const char* data : {R"({"username":7})", "[1]", "null"}) {
    auto r = c->Exchange(std::string(R"({"action":"auth","data":)") + data + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 2);
    EXPECT_EQ(r->reason, "parse request failed");
  }
}

TEST_F(IpcServerTest, WithoutTheServerAKnownUserSignsInFromTheLocalStoresOnceTheyAreReady) {
  Start(getIpcRouteMap("approved", env_));
  const UserCtx bob = User("bob", "Active");
  StoreLocally(bob);
  login_.Answer("bob", login_manager::ErrLoginRequestTimeout());

  auto c = Connect();
  auto before = RunAuth(*c, "bob", kPassword);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].code, 6);
  EXPECT_EQ(before[0].reason, "request server failed");

  utils::Flags().Set({utils::kVerifierStoreReady});
  auto after = RunAuth(*c, "BOB", kPassword);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(after.back().success) << after.back().json;
  // Unknown locally: still code 6.
  login_.Answer("carol", login_manager::ErrLoginRequestTimeout());
  auto unknown = RunAuth(*Connect(), "carol", kPassword);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].code, 6);
}

TEST_F(IpcServerTest, ASaltWithLeadingZeroBytesIsSentAndProvedInItsShortForm) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("zed", User("zed", "Active", "0000ab12cd34ef56"));
  auto c = Connect();
  const auto replies = RunAuth(*c, "zed", kPassword);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies.back().success);
  EXPECT_EQ(json::parse(replies[0].json)["s_base64"], Base64Encode(*HexDecode("ab12cd34ef56")));
}

TEST_F(IpcServerTest, ASecondAuthThatFailsKeepsTheOldKey) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  auto c = Connect();
  ASSERT_TRUE(c->Auth("alice", kPassword));
  auto wrong = c->Auth("alice", "not it");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->code, 3);
  auto next = c->Send("check_master_key", "{}");  // still sealed with the first key
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->success);
}

// The agent's own server: a handshake takes a pair made ahead (or makes its own when the pool
// is empty), and both give the client the key it derived itself.
TEST_F(IpcServerTest, PoolFedAndEmptyPoolHandshakesBothSealWithTheClientsKey) {
  ipc::EphemeralPool empty(0);
  StartPooled(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  ipc::EphemeralPool& pool = *server_->Ephemerals();
  for (bool from_pool : {true, false}) {
    SCOPED_TRACE(from_pool ? "from the pool" : "empty pool");
    empty_ = from_pool ? nullptr : &empty;
    const auto hits = pool.GetStats().hits;
    auto c = Connect();
    auto prepared = logon::PrepareEphemeral();  // the client made its own ahead as well
    ASSERT_TRUE(prepared);
    c->UseEphemeral(std::move(*prepared));
    auto r = c->Auth("alice", kPassword);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->success) << r->json;
    ASSERT_TRUE(c->Sealed());
    auto next = c->Send("check_master_key", "{}");  // sealed by the client, opened by the agent
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->success);
    EXPECT_EQ(pool.GetStats().hits, hits + (from_pool ? 1 : 0));
  }
  EXPECT_EQ(empty.GetStats().misses, 1u);
}

// The key is made while the client works on message 5; every failure of messages 5 and 6 is
// still answered at message 6, after message 5 was read, exactly as a key made late would be.
TEST_F(IpcServerTest, AKeyMadeEarlyStillAnswersTheFailuresOfMessagesFiveAndSix) {
  StartPooled(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  struct Case {
    const char* name;
    std::string password;
    Script script;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong password", "wrong", {}, 3, "challenge failed"},
      {"not JSON as message 5", std::string(kPassword), With([](Script& s) { s.frame5 = "M?"; }), 2,
       "parse request failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    const auto replies = RunAuth(*c, "alice", tc.password, tc.script);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_FALSE(replies.back().success);
    EXPECT_EQ(replies.back().code, tc.code);
    EXPECT_EQ(replies.back().reason, tc.reason);
    EXPECT_FALSE(json::parse(replies.back().json).contains("server_M_base64"));
    auto next = c->Send("check_master_key", "{}");  // still plain, still served
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->success);
  }

  // A run whose key cannot be made (no usable verifier) fails at message 6, whatever message 5
  // held, and leaves the pool alone; a client that leaves after B fails the read of message 5.
  UserCtx broken = User("bob", "Active");
  broken.SrpVerifier = "not hex";
  login_.Answer("bob", broken);
  const auto hits = server_->Ephemerals()->GetStats().hits;
  const std::string a_frame =
      json{{"A_base64", Base64Encode(logon::PrepareEphemeral()->power.ToBytes())}}.dump();
  for (const char* user : {"bob", "alice"}) {
    SCOPED_TRACE(user);
    auto c = Connect();
    ASSERT_TRUE(
        c->Exchange(std::string(R"({"action":"auth","data":{"username":")") + user + "\"}}"));
    auto b = c->Exchange(a_frame);
    ASSERT_TRUE(b && b->success);
    if (std::string_view(user) == "alice") break;  // leaves
    auto m = c->Exchange(json{{"M_base64", Base64Encode(Bytes(32, 1))}}.dump());
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->success);
    EXPECT_EQ(m->code, 1);
    EXPECT_EQ(m->reason, "get session key failed");
    EXPECT_FALSE(json::parse(m->json).contains("server_M_base64"));
  }
  EXPECT_EQ(server_->Ephemerals()->GetStats().hits, hits + 1);  // alice's run only
  const fs::path log = root_->Path() / "service.log";
  for (int i = 0;
       i < 500 && ReadAll(log).find("Fail to read challenge request failed") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(ReadAll(log).find("Fail to read challenge request failed"), std::string::npos);
}

TEST_F(IpcServerTest, RoutesEnforceTheirPreconditions) {
  auto random_key = std::make_shared<Counting>(R"({"key":"k"})");
  auto verify = std::make_shared<Counting>();
  auto activate = std::make_shared<Counting>();
  auto routes = ipc::NewRouter();
  routes->AddRoute("get_random_key", {true, false, random_key});
  routes->AddRoute("user_verify_otp", {false, false, verify});
  routes->AddRoute("user_activate", {false, true, activate});
  Start(std::move(routes));
  login_.Answer("alice", User("alice", "Active"));
  auto c = Connect();

  auto r = c->Send("get_random_key", R"({"username":"alice"})");
  EXPECT_EQ(r->code, 4);
  EXPECT_EQ(r->reason, "auth required");
  EXPECT_EQ(random_key->calls, 0);

  const auto activate_reply = [&] { return *c->Send("user_activate", R"({"user_id":"u"})"); };
  EXPECT_EQ(activate_reply().reason, "otp not verified");
  verify->answer = R"({"success":true,"tenant_rsa_public_key":"K"})";
  ASSERT_TRUE(c->Send("user_verify_otp", "{}"));
  EXPECT_TRUE(activate_reply().success);
  verify->answer = R"({"success":false,"tenant_rsa_public_key":""})";
  ASSERT_TRUE(c->Send("user_verify_otp", "{}"));
  EXPECT_EQ(activate_reply().code, 2);
  EXPECT_EQ(activate->calls, 1);

  // Malformed and unknown requests get "invalid request" and the connection goes on.
  for (const char* frame :
       {"garbage", "", R"({"action":5})", R"(["auth"])", R"({"action":"check_login"})"}) {
    auto bad = c->Exchange(frame);
    ASSERT_TRUE(bad) << frame;
    EXPECT_EQ(bad->code, 2) << frame;
    EXPECT_EQ(bad->reason, "invalid request") << frame;
  }
  ASSERT_TRUE(c->Auth("alice", kPassword));
  r = c->Send("get_random_key", R"({"username":"alice"})");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(random_key->calls, 1);
}

// A logon client may send its first sealed request right behind the check message: the
// server seals the connection before it reads another frame.
TEST_F(IpcServerTest, TheFirstSealedRequestMayTravelWithTheLastHandshakeMessage) {
  auto random_key = std::make_shared<Counting>(R"({"key":"k"})");
  auto routes = ipc::NewRouter();
  routes->AddRoute("get_random_key", {true, false, random_key});
  Start(std::move(routes));
  login_.Answer("alice", User("alice", "Active"));
  auto c = Connect();
  std::size_t seen = 0;
  auto r = c->AuthThen("alice", kPassword, "get_random_key", R"({"username":"alice"})",
                       [&](const logon::Reply&) { ++seen; });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->auth.success) << r->auth.json;
  ASSERT_TRUE(r->first);
  EXPECT_TRUE(r->first->success) << r->first->json;
  EXPECT_EQ(random_key->calls, 1);  // read once the connection was authenticated
  EXPECT_EQ(seen, 5u);              // four handshake replies and the request's
  EXPECT_TRUE(c->Sealed());
  auto next = c->Send("get_random_key", R"({"username":"alice"})");  // still in step
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->success);
  // On a sealed connection the request waits for the check's reply (the key changes there).
  auto again = c->AuthThen("alice", kPassword, "get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->auth.success);
  ASSERT_TRUE(again->first);
  EXPECT_TRUE(again->first->success) << again->first->json;
  EXPECT_EQ(random_key->calls, 3);

  // A wrong password fails at the proof, before the request would go out.
  auto d = Connect();
  auto wrong = d->AuthThen("alice", "not it", "get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(wrong) << wrong.error().Message();
  EXPECT_EQ(wrong->auth.code, 3);
  EXPECT_FALSE(wrong->first);
  EXPECT_FALSE(d->Sealed());
  EXPECT_EQ(random_key->calls, 3);
}

TEST_F(IpcServerTest, ARemovedDeviceOffersOnlySetConnectedAndAuth) {
  auto routes = getIpcRouteMap("removed", env_);
  EXPECT_EQ(routes->Size(), 1u);
  EXPECT_EQ(getIpcRouteMap("approved", env_)->Size(), 13u);
  EXPECT_EQ(getIpcRouteMap("", env_)->Size(), getIpcRouteMap("approved", env_)->Size());
  Start(routes);
  login_.Answer("alice", User("alice", "Active"));
  utils::Flags().Set({utils::kServerConnected});
  auto c = Connect();
  auto check = c->Send("check_login", R"({"process_id":1})");
  EXPECT_EQ(check->code, 2);
  EXPECT_EQ(check->reason, "invalid request");
  auto set = c->Send("set_connected", R"({"connected":true})");
  EXPECT_TRUE(set->success) << set->json;
  auto auth = c->Auth("alice", kPassword);
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->success);
}

TEST_F(IpcServerTest, BadInputEndsAtMostItsOwnConnection) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  auto healthy = Connect();

  // A frame longer than the reader's buffer ends that connection.
  auto flood = Connect();
  const std::string big(ipc::kMaxFrameBuffer + 10, 'x');
  (void)flood->Connection().Write(AsBytes(big));
  auto ended = flood->Channel().Read();
  EXPECT_TRUE(!ended || !*ended);

  // A client that vanishes in the middle of a handshake, and one that sends half a frame.
  {
    auto gone = Connect();
    ASSERT_TRUE(gone->Exchange(R"({"action":"auth","data":{"username":"alice"}})"));
  }
  {
    auto half = Connect();
    (void)half->Connection().Write(AsBytes(std::string(R"({"action":"check_lo)")));
  }
  // A sealed frame that does not open.
  {
    auto forged = Connect();
    ASSERT_TRUE(forged->Auth("alice", kPassword));
    std::string box(40, '\x5a');
    box += ipc::kFrameDelimiter;
    (void)forged->Connection().Write(AsBytes(box));
    auto r = forged->Channel().Read();
    EXPECT_TRUE(!r || !*r);
  }

  auto still = healthy->Send("check_master_key", "{}");
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_TRUE(still->success);
}

// Polls `done` for up to five seconds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 250; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST_F(IpcServerTest, ConnectionThreadsAreReusedAndCloseWaitsForClientsThenJoinsThem) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  const auto idle = [&] { return server_->LiveConnections() == 0; };

  // One client after another is served by one thread, with fresh connection state each time.
  for (int i = 0; i < 3; ++i) {
    auto c = Connect();
    auto r = c->Send("get_random_key", R"({"username":"alice"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 4) << "a reused thread starts each connection unauthenticated";
    if (i == 1) {
      ASSERT_TRUE(c->Auth("alice", kPassword));
    }
    c.reset();
    ASSERT_TRUE(Eventually(idle));
    EXPECT_EQ(server_->ConnectionThreads(), 1u);
  }

  // More clients at once than threads kept: the extra threads end when their clients leave.
  {
    std::vector<std::unique_ptr<logon::Client>> many;
    for (std::size_t i = 0; i < IpcServer::kIdleThreads + 2; ++i) {
      many.push_back(Connect());
      ASSERT_TRUE(many.back()->Send("check_master_key", "{}"));
    }
    EXPECT_EQ(server_->ConnectionThreads(), IpcServer::kIdleThreads + 2);
  }
  ASSERT_TRUE(Eventually(idle));
  EXPECT_EQ(server_->ConnectionThreads(), IpcServer::kIdleThreads);

  // A client that keeps its connection open holds Close until it leaves.
  auto held = Connect();
  ASSERT_TRUE(held->Send("check_master_key", "{}"));
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    (void)server_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(held->Send("check_master_key", "{}")) << "still served while Close waits";
  held.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(server_->ConnectionThreads(), 0u);
}

// Whether the agent has ended `c`'s connection: the next exchange finds it closed.
bool Ended(logon::Client& c) {
  auto r = c.Send("check_master_key", "{}");
  return !r;
}

// At the connection limit a newcomer displaces the oldest connection that has not signed in;
// signed-in connections are never displaced, and when only they are left the newcomer is
// the one closed.
TEST_F(IpcServerTest, AtTheLimitTheOldestConnectionNotSignedInMakesRoom) {
  IpcLimits limits;
  limits.maxConnections = 3;
  Start(getIpcRouteMap("approved", env_), limits);
  login_.Answer("alice", User("alice", "Active"));
  const auto live = [&](std::size_t n) {
    return Eventually([&] { return server_->LiveConnections() == n; });
  };
  // The server counts a connection signed in once its handshake has returned, just after the
  // last reply went out: the answer to a next request shows it has.
  const auto sign_in = [&](logon::Client& c) {
    auto auth = c.Auth("alice", kPassword);
    return auth && auth->success && c.Send("check_master_key", "{}");
  };

  auto signed_in = Connect();
  ASSERT_TRUE(sign_in(*signed_in));
  auto oldest = Connect();
  ASSERT_TRUE(live(2));
  auto younger = Connect();
  ASSERT_TRUE(live(3));
  auto newcomer = Connect();
  auto served = newcomer->Send("check_master_key", "{}");
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_TRUE(served->success);
  EXPECT_TRUE(Ended(*oldest));
  EXPECT_FALSE(Ended(*younger));
  EXPECT_FALSE(Ended(*signed_in));

  // Everyone signed in: the newcomer is closed and the others go on.
  oldest.reset();
  ASSERT_TRUE(sign_in(*younger));
  ASSERT_TRUE(sign_in(*newcomer));
  ASSERT_TRUE(live(3));
  auto refused = Connect();
  EXPECT_TRUE(Ended(*refused));
  for (auto* c : {signed_in.get(), younger.get(), newcomer.get()}) EXPECT_FALSE(Ended(*c));
}

// A connection that has not signed in must bring each frame within the handshake limit; a
// signed-in one may stay idle up to its own, longer limit.
TEST_F(IpcServerTest, SlowOrIdleClientsAreEndedAtTheirReadLimits) {
  IpcLimits limits;
  limits.handshakeRead = 300ms;
  limits.signedInIdle = 1500ms;
  Start(getIpcRouteMap("approved", env_), limits);
  login_.Answer("alice", User("alice", "Active"));

  auto silent = Connect();
  auto trickle = Connect();
  auto signed_in = Connect();
  ASSERT_TRUE(signed_in->Auth("alice", kPassword));
  // Half a frame, the rest too late: the limit covers the whole frame.
  (void)trickle->Connection().Write(AsBytes(std::string(R"({"action":"check_)")));
  std::this_thread::sleep_for(200ms);
  (void)trickle->Connection().Write(AsBytes(std::string(R"(master)")));
  std::this_thread::sleep_for(200ms);
  (void)trickle->Connection().Write(
      AsBytes(std::string(R"(_key","data":{}})") + std::string(ipc::kFrameDelimiter)));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Ended(*silent));
  auto late = trickle->Channel().Read();
  EXPECT_TRUE(!late || !*late) << "the trickled frame is not answered";
  EXPECT_FALSE(Ended(*signed_in)) << "signed in: 700 ms idle is within its limit";
  std::this_thread::sleep_for(1700ms);
  EXPECT_TRUE(Ended(*signed_in));
  EXPECT_TRUE(Eventually([&] { return server_->LiveConnections() == 0; }));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Out of descriptors, the server keeps its listener and name, makes room by cutting the
// oldest connection not signed in, and takes the waiting client. (Not under the sanitizers:
// their runtime needs descriptors of its own to check a new thread.)
TEST_F(IpcServerTest, OutOfDescriptorsTheWaitingClientIsTakenAfterAllAndThePipeStays) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  auto signed_in = Connect();
  ASSERT_TRUE(signed_in->Auth("alice", kPassword));
  ASSERT_TRUE(signed_in->Send("check_master_key", "{}"));  // counted as signed in by now
  auto idle = Connect();
  ASSERT_TRUE(Eventually([&] { return server_->LiveConnections() == 2; }));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::atomic<bool> restored{false};
  std::jthread restore;
  {
    // One descriptor left, which the waiting client's socket takes: the server's accept of
    // it fails until the cut connection's descriptor is given back.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Should the server never make room, the limit comes back anyway and the test fails.
    restore = std::jthread([&](std::stop_token stop) {
      if (SleepFor(stop, 3s) && !restored.exchange(true)) ::setrlimit(RLIMIT_NOFILE, &saved);
    });
  }
  auto waiting = Connect();
  if (!waiting) {
    if (!restored.exchange(true)) ::setrlimit(RLIMIT_NOFILE, &saved);
    FAIL() << "could not connect";
  }
  auto served = waiting->Send("check_master_key", "{}");
  if (!restored.exchange(true)) ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_TRUE(served->success);
  EXPECT_TRUE(Ended(*idle));
  EXPECT_FALSE(Ended(*signed_in));
  EXPECT_TRUE(fs::exists(root_->Path() / "pipe/velmq7ia-service"));
  EXPECT_NE(ReadAll(root_->Path() / "service.log").find("accept failed"), std::string::npos);
}
#endif

// The last handshake reply says success only when the connection can be sealed: with every
// session key slot taken it reports the failure, and the connection stays plain and usable.
TEST_F(IpcServerTest, NoSessionKeyLeftTheLastHandshakeReplyFailsAndTheConnectionStaysPlain) {
  Start(getIpcRouteMap("approved", env_));
  login_.Answer("alice", User("alice", "Active"));
  std::vector<ipc::SessionKey> taken;
  while (ipc::SessionKeysInUse() < ipc::kMaxSessionKeys) {
    std::uint8_t k[32] = {1};
    auto slot = ipc::SessionKey::Take(k);
    ASSERT_TRUE(slot);
    taken.push_back(std::move(*slot));
  }
  auto c = Connect();
  std::vector<logon::Reply> replies;
  auto auth = c->Auth("alice", kPassword, [&](const logon::Reply& r) { replies.push_back(r); });
  ASSERT_TRUE(auth) << auth.error().Message();
  EXPECT_FALSE(auth->success);
  EXPECT_EQ(auth->code, 1);
  EXPECT_EQ(auth->reason, "get session key failed");
  EXPECT_EQ(replies.size(), 4u);
  EXPECT_FALSE(c->Sealed());
  auto plain = c->Send("check_master_key", "{}");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_TRUE(plain->success);

  taken.clear();
  auto again = c->Auth("alice", kPassword);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success);
  auto sealed = c->Send("check_master_key", "{}");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->success);
}

// A reply too long for the peer's reader fails that one request with code 1; a request too
// long for the agent's reader is refused by the client library before it is sent. Both
// connections go on.
TEST_F(IpcServerTest, FramesTooLongForThePeerFailOnlyTheirRequest) {
  auto routes = getIpcRouteMap("approved", env_);
  const std::string big = "\"" + std::string(ipc::kMaxFrameBuffer, 'x') + "\"";
  routes->AddRoute("big_answer", {false, false, std::make_shared<Counting>(big)});
  Start(routes);
  login_.Answer("alice", User("alice", "Active"));
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    auto c = Connect();
    if (sealed) {
      ASSERT_TRUE(c->Auth("alice", kPassword));
    }
    auto r = c->Send("big_answer", "{}");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->code, 1);
    EXPECT_EQ(r->reason, "write response failed");
    auto too_long =
        c->Send("check_master_key", "\"" + std::string(ipc::kMaxFrameBuffer, 'y') + "\"");
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().Is(ipc::ErrFrameTooLong())) << too_long.error().Message();
    auto next = c->Send("check_master_key", "{}");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_TRUE(next->success);
  }
}

// A stop cuts open connections even while another Close (the worker's, after an accept
// failure) is already waiting for its clients to leave.
TEST_F(IpcServerTest, ACuttingCloseEndsAPlainCloseThatWaitsForItsClients) {
  Start(getIpcRouteMap("approved", env_));
  auto held = Connect();
  ASSERT_TRUE(held->Send("check_master_key", "{}"));
  auto waiting = std::async(std::launch::async, [&] { return server_->Close(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  auto cutting = std::async(std::launch::async, [&] { return server_->Close(/*cutOpen=*/true); });
  const bool cut_in_time = cutting.wait_for(5s) == std::future_status::ready;
  if (!cut_in_time) held.reset();  // lets both end, so the failure below is all that is left
  EXPECT_TRUE(cut_in_time);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  if (held) {
    EXPECT_TRUE(Ended(*held));
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a process of its own: a server whose address space leaves room for a few thread stacks
// only, 40 clients at once, then a newcomer once they left. Exits 0 when some clients were
// served, the others closed, and the newcomer served again.
[[noreturn]] void ServeWithLittleAddressSpace() {
  platform::testing::TempHostRoot root("ipcnomem");
  ScriptedLogin login;
  auto server = IpcServer::newIpcServer(ipc::kPipeName, getIpcRouteMap("approved", TestEnv(login)),
                                        AuthFunc([](std::string_view, ipc::ChannelPipe&) {
                                          return Result<Sealing>(Error("no auth here"));
                                        }));
  if (!server) std::_Exit(2);
  std::jthread serving([&] {
    while ((*server)->Handle()) {
    }
  });
  std::ifstream status("/proc/self/status");
  std::size_t vm_kb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
  }
  rlimit as{};
  as.rlim_cur = as.rlim_max = (vm_kb + 48 * 1024) * 1024;
  if (::setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
  std::vector<std::unique_ptr<logon::Client>> clients;
  int served = 0, closed = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = logon::Client::Connect();
    if (!c) std::_Exit(4);
    auto r = (*c)->Send("check_master_key", "{}");
    (r ? served : closed)++;
    clients.push_back(std::move(*c));
  }
  clients.clear();
  // Threads give their stacks back as their clients leave: a newcomer is served again.
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(20ms);
    auto c = logon::Client::Connect();
    if (c) {
      auto r = (*c)->Send("check_master_key", "{}");
      again = r && r->success;
    }
  }
  std::fprintf(stderr, "served %d closed %d again %d\n", served, closed, again ? 1 : 0);
  (void)(*server)->Close(true);
  std::_Exit(served > 0 && closed > 0 && again ? 0 : 1);
}

// Connection threads that cannot be started close their connections; the server goes on
// (an escaping std::system_error used to end the process).
TEST(IpcServerExhaustion, ConnectionsWithoutAThreadAreClosedAndTheServerGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithLittleAddressSpace(), ::testing::ExitedWithCode(0),
              "served [1-9][0-9]* closed [1-9][0-9]* again 1");
}
#endif

TEST(IpcThread, AClientThatStaysIsCutWhenTheServiceStops) {
  platform::testing::TempHostRoot root("ipcthread");
  Context service;
  ScriptedLogin login;
  const ipc::PipeEnv env = TestEnv(login, utils::Flags(), service);
  WaitGroup threads;  // the service's wait group
  threads.Add();
  std::jthread ipc([&] {
    startIpcThread(service, env);
    threads.Done();
  });
  std::unique_ptr<logon::Client> c;
  for (int i = 0; i < 100 && !c; ++i) {
    if (auto d = logon::Client::Connect()) {
      c = std::move(*d);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("check_master_key", "{}"));

  // A second listener on the same name is refused while the first lives.
  auto second =
      IpcServer::newIpcServer(ipc::kPipeName, getIpcRouteMap("approved", env), SrpAuth(env));
  EXPECT_FALSE(second);

  service.Cancel();
  EXPECT_TRUE(threads.WaitFor(5s));  // the open connection does not hold the stop
  auto after = c->Send("check_master_key", "{}");
  EXPECT_TRUE(!after || !after->success);  // the client finds its connection ended
}

// "set_connected" false disconnects and returns once the agent is offline; its waits, which
// have no limit of their own, end when the service stops.
TEST(SetConnected, DisconnectsAndItsWaitsEndWithTheService) {
  utils::FlagWatcher flags;
  flags.Set({utils::kServerConnected});
  Context service;
  ScriptedLogin login;
  int closes = 0;
  ipc::handler::SetConnectedHandler h(TestEnv(login, flags, service), [&] {
    ++closes;
    flags.Unset({utils::kServerConnected});  // what the supervisor does on close
    return Status{};
  });
  std::string off = R"({"connected":false})";
  EXPECT_EQ(h.Handle(off).data, "{}");
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(flags.Get(utils::kDisconnectedMock));

  // Asking to connect while no server answers waits until the service stops.
  ipc::Response reply;
  std::jthread waiting([&] {
    std::string on = R"({"connected":true})";
    reply = h.Handle(on);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(flags.Get(utils::kDisconnectedMock));
  service.Cancel();
  waiting.join();
  EXPECT_EQ(reply.data, R"({"code":6,"reason":"service aborted"})");

  std::string bad = R"({"connected":"yes"})";
  EXPECT_EQ(h.Handle(bad).data, R"({"code":2,"reason":"request error"})");
}

TEST(AddActivity, StoresTheEventAtItsMillisecondAndAnswersEmpty) {
  struct Got {
    int level;
    std::chrono::system_clock::time_point time;
    std::string actor, event;
    std::vector<std::string> args;
  };
  std::vector<Got> got;
  ipc::handler::AddActivityHandler h([&](std::uint64_t id, int level, auto time, std::string actor,
                                         std::string event, std::vector<std::string> args) {
    EXPECT_EQ(id, 0u);
    got.push_back({level, time, std::move(actor), std::move(event), std::move(args)});
  });
  std::string data =
      R"({"level":1,"log_time":1700000000123,"actor":"ada","event":"user_login_failed","display_args":["ada","PC-1"]})";
  auto ok = h.Handle(data);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.data, "{}");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, 1);
  EXPECT_EQ(got[0].time.time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(got[0].actor, "ada");
  EXPECT_EQ(got[0].event, "user_login_failed");
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"ada", "PC-1"}));

  // Unparsable, and times the clock cannot hold (they would overflow its conversion).
  for (
      std::string bad :
      {std::string(R"({"level":"high"})"),
       std::string(
           R"({"level":0,"log_time":9223372036854775807,"actor":"a","event":"user_created","display_args":[]})"),
       std::string(
           R"({"level":0,"log_time":-10000000000000000,"actor":"a","event":"user_created","display_args":[]})")}) {
    auto refused = h.Handle(bad);
    EXPECT_FALSE(refused.success) << bad;
    EXPECT_EQ(refused.data, "{}");
  }
  EXPECT_EQ(got.size(), 1u);

  // What exceeds the logon component's records, or lies out of range, is refused the same
  // way; the limits themselves are accepted.
  using H = ipc::handler::AddActivityHandler;
  const auto record = [](json changes) {
    json r = {{"level", 0},
              {"log_time", 1700000000123},
              {"actor", "ada"},
              {"event", "user_login_succeeded"},
              {"display_args", {"ada", "PC-1"}}};
    r.update(changes);
    return r.dump();
  };
  const std::string arg(H::kMaxDisplayArgBytes, 'a');
  const struct {
    const char* name;
    json changes;
    bool stored;
  } cases[] = {
      {"level 2", {{"level", 2}}, true},
      {"level 3", {{"level", 3}}, false},
      {"level -1", {{"level", -1}}, false},
      {"log_time 0", {{"log_time", 0}}, true},
      {"log_time negative", {{"log_time", -1}}, false},
      {"log_time at the limit", {{"log_time", H::kMaxLogTime}}, true},
      {"log_time past what the clock holds", {{"log_time", H::kMaxLogTime + 1}}, false},
      {"actor at the limit", {{"actor", std::string(H::kMaxActorBytes, 'x')}}, true},
      {"actor too long", {{"actor", std::string(H::kMaxActorBytes + 1, 'x')}}, false},
      {"event too long", {{"event", std::string(H::kMaxEventBytes + 1, 'e')}}, false},
      {"most arguments",
       {{"display_args", std::vector<std::string>(H::kMaxDisplayArgs, arg)}},
       true},
      {"too many arguments",
       {{"display_args", std::vector<std::string>(H::kMaxDisplayArgs + 1, "a")}},
       false},
      {"argument too long", {{"display_args", {arg + "a"}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = got.size();
    std::string data = record(c.changes);
    auto reply = h.Handle(data);
    EXPECT_EQ(reply.success, c.stored);
    EXPECT_EQ(reply.data, "{}");
    EXPECT_EQ(got.size(), before + (c.stored ? 1 : 0));
  }
}

// "process_id" is unsigned 64-bit: the whole range is taken, a negative one is refused.
TEST(CheckLogin, TakesEveryUnsignedProcessId) {
  ScriptedLogin login;
  ipc::handler::CheckLoginHandler h(TestEnv(login));
  std::string top = R"({"process_id":18446744073709551615})";
  EXPECT_TRUE(h.Handle(top).success);
  std::string negative = R"({"process_id":-1})";
  EXPECT_EQ(h.Handle(negative).data, R"({"code":2,"reason":"request error"})");
}

// The r key handed out to overlapping requests is decrypted once and wiped after the last.
TEST(GetRandomKey, OverlappingRequestsShareOneDecryptionAndTheKeyDiesWithTheLast) {
  std::uint8_t master[32], r[32];
  ASSERT_TRUE(crypto::RandomBytes(master));
  ASSERT_TRUE(crypto::RandomBytes(r));
  const std::string r_b64 = Base64Encode(r);
  auto sealed = crypto::Encrypt(r, master);
  ASSERT_TRUE(sealed);
  crypto::Protector master_key;
  ASSERT_TRUE(master_key.Set(master));
  const crypto::MasterKeyHolder holder(master_key);

  int reads = 0;
  bool fail = true;
  ipc::handler::GetRandomKeyHandler h(
      [&]() -> Result<Bytes> {
        ++reads;
        if (fail) return Error("sql: no rows in result set");
        return *sealed;
      },
      holder);
  std::string data = R"({"username":"alice"})";
  auto none = h.Handle(data);
  EXPECT_EQ(none.data, R"({"code":1,"reason":"db access error"})");
  h.AfterHandle(none);
  EXPECT_EQ(h.RefCount(), 0u);

  fail = false;
  auto first = h.Handle(data);
  auto second = h.Handle(data);
  EXPECT_EQ(reads, 2);  // the failure was not cached; the second request shares the first's key
  EXPECT_EQ(h.Decryptions(), 1u);
  EXPECT_EQ(json::parse(first.data)["key"], r_b64);
  EXPECT_EQ(first.data, second.data);
  h.AfterHandle(first);
  EXPECT_TRUE(h.HoldsKey());
  h.AfterHandle(second);
  EXPECT_FALSE(h.HoldsKey());

  // An unreadable request still pairs with its AfterHandle.
  std::string bad = R"({"username":1})";
  auto refused = h.Handle(bad);
  EXPECT_EQ(json::parse(refused.data)["code"], 2);
  h.AfterHandle(refused);
  EXPECT_EQ(h.RefCount(), 0u);
}

}  // namespace
}  // namespace q7::service
