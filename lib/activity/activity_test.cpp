#include "lib/activity/activity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "tests/support/memory_settings.h"
#include "tests/support/websocket_session.h"

namespace q7::activity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using websocket::testing::LiveSession;

// One activity store for the whole program, in a throw-away host root whose service.log the
// tests read.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    root = websocket::testing::InitTestLogging("q7_activity_test");
    auto folder = utils::GetDataFolder();
    ASSERT_TRUE(folder);
    fs::create_directories(*folder);
    ASSERT_TRUE(db::ActivityDb().InitWithPath((*folder / "activity.db").string()));
  }
  void TearDown() override { fs::remove_all(root); }
  static inline fs::path root;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The host name the recorder of these tests is given.
constexpr std::string_view kHost = "activity-test-host";

// The activity log these tests record in and upload from, on the program's store.
Recorder& Recorded() {
  static utils::testing::MemorySettings settings;
  static Recorder recorder(db::ActivityDb(), settings, std::string(kHost));
  return recorder;
}

std::vector<db::ActivityCtx> Cached() {
  std::vector<db::ActivityCtx> out;
  EXPECT_TRUE(db::ActivityDb().ListActivityCache(100000, out));
  return out;
}

void ClearCache() {
  std::vector<std::uint64_t> ids;
  for (const auto& r : Cached()) ids.push_back(r.ID);
  ASSERT_TRUE(db::ActivityDb().DeleteActivityCache(ids));
  Recorded().Pending().Set(false);
}

TEST(ActivityTest, PlaceholderSubstitution) {
  const std::vector<std::string> abh = {"a", "b", "host"};
  struct Case {
    std::string_view tmpl;
    std::vector<std::string> args;
    std::string want;  // "" means failure
  } cases[] = {
      {"[0] has been renamed to [1] on [2].", abh, "a has been renamed to b on host."},
      {"[1][1] and [0]", abh, "bb and a"},           // reuse, unused argument ignored
      {"[0] then [1]", {"[1]", "x"}, "[1] then x"},  // arguments are not scanned again
      {"[] [x] [0", {"a"}, "[] [x] [0"},             // not placeholders
      {"[[0]]", {"a"}, "[a]"},
      {"[007]", {"a", "b", "c", "d", "e", "f", "g", "h"}, "h"},
      {"no placeholder", {}, "no placeholder"},
      {"[0] has been created on [1] as a [2] successfully.", {"a", "b"}, ""},
      {"[99999999999999999999999]", abh, ""},  // does not fit an integer
  };
  for (const auto& c : cases) {
    auto r = ReplaceWithArgs(c.tmpl, c.args);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.tmpl;
      EXPECT_TRUE(r.error().Is(ErrIndexOutOfRange())) << c.tmpl;
      EXPECT_EQ(r.error().Message(), "index out of range");
    } else {
      ASSERT_TRUE(r) << c.tmpl << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.tmpl;
    }
  }
}

TEST(ActivityTest, ToMessageLevelsTimeAndFailures) {
  db::ActivityCtx r;
  r.LogTime = db::TimePoint(1700000000123ms);
  r.Actor = "alice";
  r.Event = "user_login_failed";
  r.DisplayArgs = {"alice", "ws-1"};
  for (auto [level, name] :
       {std::pair{0, "info"}, {1, "warning"}, {2, "error"}, {3, ""}, {-1, ""}}) {
    r.Level = level;
    auto m = ToMessage(r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Level, name);
    EXPECT_EQ(m->Timestamp, 1700000000123);
    EXPECT_EQ(m->Actor, "alice");
    EXPECT_EQ(m->Event, "alice has failed to sign in to ws-1.");
  }
  r.Event = "no_such_event";
  EXPECT_FALSE(ToMessage(r));
  r.Event = "user_created";
  auto m = ToMessage(r);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrIndexOutOfRange()));
}

TEST(ActivityTest, RecordingFunctionsStoreKeyArgumentsAndHostName) {
  ClearCache();
  const std::string host(kHost);

  const auto before = std::chrono::system_clock::now();
  Recorded().AddUserPrivilegeChanged("bob", "AdMinistrator", "general");
  Recorded().AddUserPrivilegeChanged("bob", "general", "SUDO");
  Recorded().AddUserRenamed("a", "b");
  Recorded().AddAgentUpgraded("2.0");
  EXPECT_TRUE(Recorded().Pending().Get());

  auto got = Cached();
  ASSERT_EQ(got.size(), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(got[0].Event, "user_privilege_changed");
  EXPECT_EQ(got[0].DisplayArgs, (V{"bob", "admin", "general user", host}));
  EXPECT_EQ(got[1].DisplayArgs, (V{"bob", "general user", "admin (password required sudo)", host}));
  EXPECT_EQ(got[2].DisplayArgs, (V{"a", "b", host}));
  EXPECT_EQ(got[3].Event, "agent_upgraded");
  EXPECT_EQ(got[3].DisplayArgs, (V{host, "2.0"}));
  for (const auto& r : got) {
    EXPECT_EQ(r.Level, 0);
    EXPECT_EQ(r.Actor, "system");
    EXPECT_GE(r.LogTime, before - 1s);
  }
  EXPECT_EQ(ToMessage(got[2])->Event, "a has been renamed to b on " + host + ".");
  ClearCache();
}

TEST(ActivityTest, AgentUpgradeRecordedOncePerVersion) {
  ClearCache();
  auto count = [] {
    int n = 0;
    for (const auto& r : Cached()) n += r.Event == "agent_upgraded";
    return n;
  };
  utils::testing::MemorySettings settings;
  // One start of the agent: a recorder of its own on the same store and settings.
  auto start = [&] { Recorder(db::ActivityDb(), settings, "PC-1").UpdateIfAgentUpgraded(); };
  start();  // first start: no stored version
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(settings.Get("agent_version").value_or(""), "1.0.0-00386");
  start();  // a restart of the same version
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(settings.Set("agent_version", "1.0.0-00385"));
  start();
  auto got = Cached();
  ASSERT_EQ(count(), 2);
  EXPECT_EQ(got.back().DisplayArgs, (std::vector<std::string>{"PC-1", "1.0.0-00386"}));

  // A version that cannot be kept is not recorded: every start would record it again.
  ASSERT_TRUE(settings.Set("agent_version", "1.0.0-00385"));
  settings.refuse_writes = true;
  start();
  EXPECT_EQ(count(), 2);
  ClearCache();
}

TEST(ActivityTest, PendingFlagWaitEndsWithContextAndFetchKeepsValueOnFailure) {
  atomicSetter flag;
  Context ctx;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(flag.Wait(ctx, 10ms));
  flag.Set(true);
  flag.Fetch([]() -> Result<bool> { return Error("boom"); });
  EXPECT_TRUE(flag.Get());
  flag.Fetch([]() -> Result<bool> { return false; });
  EXPECT_FALSE(flag.Get());
  flag.Set(true);
  EXPECT_TRUE(flag.Wait(Context(), 10ms));
}

// Runs the uploader, pausing `period` after each upload, for the length of a test; it uploads
// on `conversation`.
class Uploader {
 public:
  explicit Uploader(std::chrono::milliseconds period,
                    websocket::conversation& conversation = websocket::Conversation()) {
    wg_.Add(1);
    thread_ = std::jthread([this, period, &conversation] {
      Recorded().RunUploader(wg_, ctx_, period, conversation, utils::Flags());
    });
  }
  ~Uploader() {
    ctx_.Cancel();
    wg_.Wait();
  }

 private:
  Context ctx_;
  WaitGroup wg_;
  std::jthread thread_;
};

// n sign-in records, stored in one go, and the pending flag raised as AddToCache does.
void AddNumbered(int n) {
  std::vector<db::ActivityCtx> records(n);
  for (int i = 0; i < n; ++i) {
    records[i].LogTime = std::chrono::system_clock::now();
    records[i].Actor = "u" + std::to_string(i);
    records[i].Event = "user_login_succeeded";
    records[i].DisplayArgs = {"u" + std::to_string(i), "ws"};
  }
  ASSERT_TRUE(db::ActivityDb().InsertActivityCache(records));
  Recorded().Pending().Set(true);
}

// The records of one "log" message.
nlohmann::json Batch(const std::string& sent) {
  auto j = nlohmann::json::parse(sent);
  EXPECT_EQ(j["channel"], "log");
  return j["data"];
}

TEST(ActivityUploadTest, BatchesOfAtMostOneHundredWithThePeriodBetween) {
  ClearCache();
  AddNumbered(250);
  LiveSession session;
  Uploader up(400ms);
  std::vector<std::size_t> sizes;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    auto b = Batch(session.NextSent());
    at.push_back(std::chrono::steady_clock::now());
    sizes.push_back(b.size());
    if (i == 0) {
      EXPECT_EQ(b[0]["event"], "u0 has signed in to ws successfully.");
      EXPECT_EQ(b[0]["level"], "info");
      EXPECT_EQ(b[0]["actor"], "u0");
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_GE(at[1] - at[0], 350ms);
  EXPECT_GE(at[2] - at[1], 350ms);
  // The last batch is deleted right after it was queued.
  for (int i = 0; i < 100 && !Cached().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Cached().empty());
  EXPECT_FALSE(session.conn->written.TryReceive());
}

TEST(ActivityUploadTest, UnconvertibleRecordsAreLoggedNotSentAndDeletedWithTheBatch) {
  ClearCache();
  Recorded().AddToCache(0, 0, std::chrono::system_clock::now(), "x", "user_created", {"a", "b"});
  Recorded().AddToCache(0, 0, std::chrono::system_clock::now(), "x", "no_such_event", {});
  Recorded().AddToCache(0, 2, std::chrono::system_clock::now(), "x", "user_password_updated",
                        {"c", "d"});
  // A record a peer filled to the brim is logged by its id and (cut) event key only.
  const std::string huge_actor(4000, 'A'), huge_event = "big_" + std::string(4000, 'E');
  Recorded().AddToCache(0, 0, std::chrono::system_clock::now(), huge_actor, huge_event,
                        std::vector<std::string>(50, std::string(1000, 'G')));
  LiveSession session;
  Uploader up(200ms);
  auto b = Batch(session.NextSent());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["event"], "c's password has been changed on d.");
  EXPECT_EQ(b[0]["level"], "error");
  for (int i = 0; i < 100 && !Cached().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Cached().empty());
  const std::string log = websocket::testing::ReadLog(Env::root);
  EXPECT_NE(log.find("convert to activity message failed"), std::string::npos);
  EXPECT_NE(log.find("Event:\\\"user_created\\\""), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.find("no_such_event"), std::string::npos);
  EXPECT_NE(log.find("big_" + std::string(60, 'E')), std::string::npos);
  EXPECT_EQ(log.find(std::string(100, 'E')), std::string::npos);
  EXPECT_EQ(log.find(std::string(100, 'A')), std::string::npos);
  EXPECT_EQ(log.find(std::string(100, 'G')), std::string::npos);
}

TEST(ActivityUploadTest, FailedQueueingListsTheSameRecordsNextPeriod) {
  ClearCache();
  AddNumbered(3);
  const auto ids = [] {
    std::vector<std::uint64_t> v;
    for (const auto& r : Cached()) v.push_back(r.ID);
    return v;
  }();
  // The sender does not run and its one-slot queue is already full: queueing times out.
  LiveSession session(/*run=*/false);  // the connection the uploader waits for
  websocket::testing::StalledConversation stalled(50ms);
  ASSERT_TRUE(stalled.conv.BufferResponse("systemStatus", protocol::GetDeviceStatus{}));
  Uploader up(300ms, stalled.conv);
  for (int i = 0; i < 200; ++i) {
    if (websocket::testing::ReadLog(Env::root).find("upload activity failed") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(
      websocket::testing::ReadLog(Env::root).find("upload activity failed: websocket timeout"),
      std::string::npos);
  std::vector<std::uint64_t> still;
  for (const auto& r : Cached()) still.push_back(r.ID);
  EXPECT_EQ(still, ids);
  // Free the queue: the next period queues the same three records.
  ASSERT_TRUE(stalled.conv.SendResponse());
  (void)stalled.conn->written.Receive({}, 10s);
  ASSERT_TRUE(stalled.conv.SendResponse());
  auto sent = stalled.conn->written.Receive({}, 10s);
  ASSERT_TRUE(sent);
  auto b = Batch(*sent);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2]["actor"], "u2");
}

TEST(ActivityUploadTest, NothingLeavesWhileDisconnected) {
  ClearCache();
  AddNumbered(2);
  LiveSession session;
  utils::Flags().Unset({utils::kServerConnected});
  Uploader up(200ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(session.conn->written.TryReceive());
  EXPECT_EQ(Cached().size(), 2u);
  utils::Flags().Set({utils::kServerConnected});
  EXPECT_EQ(Batch(session.NextSent()).size(), 2u);
}

// A connection whose writes hang until it is closed, as a connection that breaks while a
// frame is on its way: the write then fails.
class HangingConn : public websocket::testing::FakeConn {
 public:
  Status WriteMessage(websocket::FrameType, std::string_view) override {
    std::unique_lock lk(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_; });
    return Error("use of closed network connection");
  }
  Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return FakeConn::Close();
  }
  bool WaitForWrite() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return writes_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  bool closed_ = false;
};

// The connection ends after the batch was queued and before its frame was written: no record
// is lost, and the next connection sends each exactly once.
TEST(ActivityUploadTest, AConnectionCutBeforeTheWriteLosesNoEventAndSendsNoneTwice) {
  ClearCache();
  AddNumbered(3);
  Uploader up(200ms);
  {
    auto conn = std::make_shared<HangingConn>();
    websocket::Conversation().Reset();
    websocket::Conversation().SetConn(conn);
    std::jthread runner([] { websocket::Conversation().Run(); });
    utils::Flags().Set({utils::kServerConnected});
    ASSERT_TRUE(conn->WaitForWrite());
    utils::Flags().Unset({utils::kServerConnected});
    ASSERT_TRUE(websocket::Conversation().Close());
  }
  for (int i = 0; i < 200; ++i) {
    if (websocket::testing::ReadLog(Env::root).find("upload activity failed") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(Cached().size(), 3u) << "records deleted though their frame never left";

  LiveSession session;
  auto b = Batch(session.NextSent());
  ASSERT_EQ(b.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b[i]["actor"], "u" + std::to_string(i));
  for (int i = 0; i < 100 && !Cached().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Cached().empty());
  std::this_thread::sleep_for(500ms);  // more than two periods: nothing is sent again
  EXPECT_FALSE(session.conn->written.TryReceive());
}

}  // namespace
}  // namespace q7::activity
