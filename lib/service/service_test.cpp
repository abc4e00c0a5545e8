// The supervisor's and reporter's rules that need no peer: the back-off table, the route sets
// of each device status, the change test of status reports and the period settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "lib/crypto/master_key.h"
#include "lib/crypto/protector.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/user.h"
#include "lib/service/agent_state.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/reporter.h"
#include "lib/service/timings.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/syslock.h"
#include "lib/utils/testing/reset.h"
#include "platform/testing/temp_host_root.h"
#include "tests/support/memory_settings.h"

namespace q7::service {
namespace {

using namespace std::chrono_literals;

// The delay is 2^n - 1 units, capped at 10: three failures give 7, four would give 15 and are cut
// to 10. The entry for 60 checks that a long run of failures stays at the cap, where a plain int
// shift would overflow.
TEST(BackoffTest, DelayDoublesMinusOneUpToTenUnits) {
  const std::map<int, int> table = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 10}, {5, 10}, {60, 10}};
  for (auto [fails, seconds] : table) {
    EXPECT_EQ(BackoffDelay(fails, 1000ms), std::chrono::milliseconds(seconds * 1000)) << fails;
  }
  // The result scales with the unit: three failures are 7 units, here 7 x 10 ms.
  EXPECT_EQ(BackoffDelay(3, 10ms), 70ms);
}

// A handler that only carries its name, so a route set can be read back.
class Named : public websocket::MessageHandlerInterface {
 public:
  // Takes the name by value and moves it in, so the handler owns its text.
  explicit Named(std::string n) : name(std::move(n)) {}
  void Handle(std::string_view) override {}
  std::string name;
};

RouteHandlers NamedHandlers() {
  // The inner lambda copies the name, so a factory stays usable after f has returned. A new
  // handler is built at each call.
  auto f = [](std::string n) { return [n] { return std::make_shared<Named>(n); }; };
  RouteHandlers h;
  h.Dummy = f("Dummy");
  // The flag is written into the name, which lets the tables below tell a set that asks for a sync
  // service from one that does not.
  h.NotifyDevice = [](bool withSync) {
    return std::make_shared<Named>(withSync ? "NotifyDevice+sync" : "NotifyDevice");
  };
  h.DeviceStatus = f("DeviceStatus");
  h.DeviceMetaKey = f("DeviceMetaKey");
  h.Error = f("Error");
  h.DeviceUpgrade = f("DeviceUpgrade");
  h.User = f("User");
  h.UserChange = f("UserChange");
  h.GroupChange = f("GroupChange");
  h.Command = f("Command");
  h.TenantPublicKey = f("TenantPublicKey");
  h.TenantPasswordPolicy = f("TenantPasswordPolicy");
  h.UserResetPassword = f("UserResetPassword");
  h.UserRegenOTP = f("UserRegenOTP");
  h.UserVerifyOTP = f("UserVerifyOTP");
  return h;
}

// Gives "-" for an unbound channel, so a missing binding shows up as a mismatch in the expectation
// instead of a crash.
std::string Bound(const websocket::MessageRoute& r, std::string_view channel) {
  auto [h, found] = r.Route(channel);
  if (!found) return "-";
  // The unchecked cast holds only for sets built entirely from Named handlers; for real handlers
  // use BoundType.
  return static_cast<Named&>(*h).name;
}

TEST(RouteSetTest, EachSetBindsTheHandlersOfItsStatus) {
  // The order here is the column order of the expected table: entry i of each row belongs to
  // channel i. A new channel needs a new entry in each row, or the loop reads past the row's end.
  const char* channels[] = {"notifyDevice",
                            "deviceStatus",
                            "deviceMetaKey",
                            "error",
                            "deviceUpgrade",
                            "user",
                            "userChangedEvent",
                            "groupChangedEvent",
                            "command",
                            "tenantPublicKey",
                            "tenantPasswordPolicy",
                            "userResetPassword",
                            "userRegenOTP",
                            "userVerifyOTP"};
  const std::string D = "Dummy";
  const std::map<std::string, std::vector<std::string>> expected = {
      {"dummy", {D, D, D, D, D, D, D, D, D, D, D, D, D, D}},
      {"beforeMetaKey",
       {"NotifyDevice", D, "DeviceMetaKey", "Error", D, D, D, D, D, D, D, D, D, D}},
      {"beforeDeviceStatus",
       {"NotifyDevice", "DeviceStatus", D, "Error", D, D, D, D, D, D, D, D, D, D}},
      {"staged", {"NotifyDevice+sync", D, D, "Error", "DeviceUpgrade", D, D, D, D, D, D, D, D, D}},
      {"approved",
       {"NotifyDevice+sync", D, D, "Error", "DeviceUpgrade", "User", "UserChange", "GroupChange",
        "Command", "TenantPublicKey", "TenantPasswordPolicy", "UserResetPassword", "UserRegenOTP",
        "UserVerifyOTP"}},
      {"restricted", {"NotifyDevice+sync", D, D, "Error", D, D, D, D, D, D, D, D, D, D}},
  };
  const RouteHandlers h = NamedHandlers();
  for (const auto& [set, bound] : expected) {
    // Looks up the set by name and stops the test if there is none, since the result is
    // dereferenced below.
    auto r = BuildRouteSet(set, h);
    ASSERT_TRUE(r) << set;
    for (std::size_t i = 0; i < std::size(channels); ++i) {
      EXPECT_EQ(Bound(*r, channels[i]), bound[i]) << set << " / " << channels[i];
    }
  }
  // These names have no route set of their own, and the empty name must not match one by accident.
  for (const char* none : {"init", "removed", "reboot_needed", ""}) {
    EXPECT_FALSE(BuildRouteSet(none, h)) << none;
  }
}

// Only Dummy is given here. The approved set binds the most channels, so it shows that factories
// left unset are replaced by Dummy and the channel stays bound.
TEST(RouteSetTest, HandlersNotInThisBuildFallBackToDummy) {
  RouteHandlers h;
  h.Dummy = [] { return std::make_shared<Named>("Dummy"); };
  auto r = BuildRouteSet("approved", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(Bound(*r, "user"), "Dummy");
  EXPECT_EQ(Bound(*r, "notifyDevice"), "Dummy");
}

// The handler type bound to `channel`, with "+sync" when a NotifyDevice or GroupChange carries
// a sync service.
std::string BoundType(const websocket::MessageRoute& r, const char* channel) {
  // A channel that is not bound and one bound to a null handler both read as "none", which differs
  // from "Dummy", a real handler.
  auto [h, ok] = r.Route(channel);
  if (!ok || !h) return "none";
  auto& ref = *h;
  // The pointer form of the cast yields null on a mismatch, so control falls through to the next
  // type.
  if (auto* n = dynamic_cast<handler::NotifyDevice*>(&ref))
    return n->SyncService ? "NotifyDevice+sync" : "NotifyDevice";
  if (auto* g = dynamic_cast<handler::GroupChange*>(&ref))
    return g->SyncService ? "GroupChange+sync" : "GroupChange";
  if (dynamic_cast<handler::Dummy*>(&ref)) return "Dummy";
  if (dynamic_cast<handler::DeviceStatus*>(&ref)) return "DeviceStatus";
  if (dynamic_cast<handler::DeviceMetaKey*>(&ref)) return "DeviceMetaKey";
  if (dynamic_cast<handler::Error*>(&ref)) return "Error";
  if (dynamic_cast<handler::DeviceUpgrade*>(&ref)) return "DeviceUpgrade";
  if (dynamic_cast<handler::User*>(&ref)) return "User";
  if (dynamic_cast<handler::UserChange*>(&ref)) return "UserChange";
  if (dynamic_cast<handler::Command*>(&ref)) return "Command";
  if (dynamic_cast<handler::TenantPublicKey*>(&ref)) return "TenantPublicKey";
  if (dynamic_cast<handler::TenantPasswordPolicy*>(&ref)) return "TenantPasswordPolicy";
  if (dynamic_cast<handler::UserResetPassword*>(&ref)) return "UserResetPassword";
  if (dynamic_cast<handler::UserRegenOTP*>(&ref)) return "UserRegenOTP";
  if (dynamic_cast<handler::UserVerifyOTP*>(&ref)) return "UserVerifyOTP";
  // Reached by a handler type not listed above; a new handler needs its own line here before the
  // table can name it.
  return "unknown";
}

// The handlers this build binds (Hooks::Defaults), through the same table.
TEST(RouteSetTest, DefaultsBindTheRealHandlersOfEachStatus) {
  platform::testing::TempHostRoot root("routes");
  const RouteHandlers h = Hooks::Defaults().handlers;
  auto staged = BuildRouteSet("staged", h);
  auto approved = BuildRouteSet("approved", h);
  auto restricted = BuildRouteSet("restricted", h);
  // Checked before the three results are dereferenced in the array below.
  ASSERT_TRUE(staged && approved && restricted);
  EXPECT_FALSE(BuildRouteSet("removed", h));
  EXPECT_FALSE(BuildRouteSet("init", h));
  // The order of the sets is the column order of Row::bound: dummy, beforeMetaKey,
  // beforeDeviceStatus, staged, approved, restricted. Moving one here means moving its column in
  // each row.
  const websocket::MessageRoute sets[] = {*BuildRouteSet("dummy", h),
                                          *BuildRouteSet("beforeMetaKey", h),
                                          *BuildRouteSet("beforeDeviceStatus", h),
                                          *staged,
                                          *approved,
                                          *restricted};
  struct Row {
    const char* channel;
    // One expected name for each entry of `sets`; the size must match both that array and the
    // inner loop's limit.
    const char* bound[6];
  } rows[] = {
      {"notifyDevice",
       {"Dummy", "NotifyDevice", "NotifyDevice", "NotifyDevice+sync", "NotifyDevice+sync",
        "NotifyDevice+sync"}},
      {"deviceStatus", {"Dummy", "Dummy", "DeviceStatus", "Dummy", "Dummy", "Dummy"}},
      {"deviceMetaKey", {"Dummy", "DeviceMetaKey", "Dummy", "Dummy", "Dummy", "Dummy"}},
      {"error", {"Dummy", "Error", "Error", "Error", "Error", "Error"}},
      {"deviceUpgrade", {"Dummy", "Dummy", "Dummy", "DeviceUpgrade", "DeviceUpgrade", "Dummy"}},
      {"user", {"Dummy", "Dummy", "Dummy", "Dummy", "User", "Dummy"}},
      {"userChangedEvent", {"Dummy", "Dummy", "Dummy", "Dummy", "UserChange", "Dummy"}},
      {"groupChangedEvent", {"Dummy", "Dummy", "Dummy", "Dummy", "GroupChange+sync", "Dummy"}},
      {"command", {"Dummy", "Dummy", "Dummy", "Dummy", "Command", "Dummy"}},
      {"tenantPublicKey", {"Dummy", "Dummy", "Dummy", "Dummy", "TenantPublicKey", "Dummy"}},
      {"tenantPasswordPolicy",
       {"Dummy", "Dummy", "Dummy", "Dummy", "TenantPasswordPolicy", "Dummy"}},
      {"userResetPassword", {"Dummy", "Dummy", "Dummy", "Dummy", "UserResetPassword", "Dummy"}},
      {"userRegenOTP", {"Dummy", "Dummy", "Dummy", "Dummy", "UserRegenOTP", "Dummy"}},
      {"userVerifyOTP", {"Dummy", "Dummy", "Dummy", "Dummy", "UserVerifyOTP", "Dummy"}},
      {"systemInfo", {"none", "none", "none", "none", "none", "none"}},
  };
  // The last row, systemInfo, is bound in none of the sets, so the lookup itself fails and gives
  // "none" where the other channels fall back to Dummy.
  for (const auto& row : rows) {
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(BoundType(sets[i], row.channel), row.bound[i]) << row.channel << " set " << i;
  }
}

TEST(StatusChangeTest, OnlyRealChangesAreReported) {
  // Usage of 1,000,000 makes the percentages easy to read. The tested rate divides by 1,000,001,
  // so 1,005,000 gives about 1.005 and 980,000 about 0.98, well clear of the limits 1.01 and 0.99.
  protocol::SystemStatus base{.Uptime = 1000,
                              .StorageTotal = 5'000'000,
                              .StorageUsage = 1'000'000,
                              .DiskEncrypted = false,
                              .PrimaryIP = "10.0.0.2"};
  struct Case {
    const char* what;
    protocol::SystemStatus cur;
    bool report;
  };
  // Copies the base and changes one field, so each case can be reported only because of the
  // condition it names.
  auto with = [&](auto change) {
    protocol::SystemStatus s = base;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"nothing changed", base, false},
      {"boot moment moved", with([](auto& s) { s.Uptime += 1; }), true},
      {"volume size", with([](auto& s) { s.StorageTotal += 1; }), true},
      {"usage up 0.5%", with([](auto& s) { s.StorageUsage = 1'005'000; }), false},
      {"usage up 2%", with([](auto& s) { s.StorageUsage = 1'020'000; }), true},
      {"usage down 2%", with([](auto& s) { s.StorageUsage = 980'000; }), true},
      {"encryption", with([](auto& s) { s.DiskEncrypted = true; }), true},
      {"address", with([](auto& s) { s.PrimaryIP = "10.0.0.3"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(needUpdateDeviceStatus(base, c.cur), c.report) << c.what;
  // The first status after start differs from the empty one, even with no storage in use.
  protocol::SystemStatus first;
  // Uptime 1 against 0 already decides the result, before the storage rate is worked out.
  first.Uptime = 1;
  EXPECT_TRUE(needUpdateDeviceStatus({}, first));
}

TEST(PeriodTest, MissingUnreadableTooShortOrTooLongPeriodsFallBack) {
  utils::testing::MemorySettings settings;
  // Nothing has been set yet, so this is the missing-value case.
  EXPECT_EQ(PeriodSeconds(settings, "report_status_period", 3600), 3600);
  // The edges are tested from both sides: 5 and 2592000 (30 x 24 x 3600) are kept, while 3 and
  // 2592001 fall back. 10000000000 still fits a long long, so it is the upper limit that turns it
  // away, not the parsing.
  for (auto [text, want] : std::map<std::string, long long>{{"3", 3600},
                                                            {"5", 5},
                                                            {"60", 60},
                                                            {"abc", 3600},
                                                            {"-10", 3600},
                                                            {"2592000", 2592000},
                                                            {"2592001", 3600},
                                                            {"10000000000", 3600}}) {
    // Each Set replaces the text of the round before, so the order of the cases does not matter.
    ASSERT_TRUE(settings.Set("report_status_period", text));
    EXPECT_EQ(PeriodSeconds(settings, "report_status_period", 3600), want) << text;
  }
}

// The state file is written when something in it changes and only then: every write replaces
// the file (a new inode), so an unchanged inode shows a refresh that wrote nothing.
TEST(AgentStateTest, WrittenOnChangeOnlyAndStoppedAtTheEnd) {
  platform::testing::TempHostRoot root("state");
  const auto folder = root.Path() / "ProgramData/Velmora/Q7IdentityAgent";
  std::filesystem::create_directories(folder);
  const auto file = folder / kStateFileName;
  // Device status and flags belong to the whole process, so what an earlier test left behind is
  // cleared before the record is checked.
  utils::testing::ResetDeviceStatus();
  utils::Flags().Unset({utils::kServerConnected, utils::kVerifierStoreReady});
  auto inode = [&] {
    struct stat st {};
    // 0 stands for a missing file, which the first ASSERT_NE below relies on.
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // A failed read is recorded and then gives a default record, so the test goes on and reports the
  // later mismatches too.
  auto read = [&] {
    auto s = ReadAgentState(file);
    EXPECT_TRUE(s && s->has_value());
    return s && s->has_value() ? **s : AgentState{};
  };
  StateKeeper keeper(
      utils::Flags(), crypto::ProcessMasterKey(), [] { return db::VerifierDb(); },
      db::DBCritical());
  // Begin names the file but writes nothing; the first SetService creates it.
  keeper.Begin(file);
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing before the start-up's outcome";
  keeper.SetService(kServiceRunning);
  ASSERT_NE(inode(), 0u);
  EXPECT_EQ(read().service, kServiceRunning);
  // The reset device status is shown as "init" in the record.
  EXPECT_EQ(read().pipeStatus, "init");

  const auto first = inode();
  for (int i = 0; i < 3; ++i) keeper.Refresh();
  // A new session value is a real change, so the file must be replaced, unlike for the repeated
  // call with the same value below.
  keeper.SetSession(kSessionConnected);
  const auto second = inode();
  EXPECT_NE(second, first);
  keeper.SetSession(kSessionConnected);
  keeper.Refresh();
  EXPECT_EQ(inode(), second) << "an unchanged record was written again";

  // The flag changes behind the keeper's back; the Refresh that follows is what brings it into the
  // record.
  utils::Flags().Set({utils::kServerConnected});
  keeper.Refresh();
  EXPECT_TRUE(read().serverConnected);
  // Two failures and 3 seconds agree with the back-off table: 2^2 - 1 = 3 units of one second.
  keeper.Waiting(2, std::chrono::seconds(3));
  // Recording an attempt leaves the session alone, which is why it is still expected to be waiting
  // below.
  keeper.Attempt(kAttemptFailed, "create connection failed: refused");
  AgentState s = read();
  EXPECT_EQ(s.session, kSessionWaiting);
  EXPECT_EQ(s.failCount, 2);
  EXPECT_EQ(s.backoffSeconds, 3);
  // Depends on the clock, so the test asks only that a time was set.
  EXPECT_GT(s.nextAttemptAt, 0);
  EXPECT_EQ(s.lastAttempt.outcome, kAttemptFailed);
  EXPECT_EQ(s.lastAttempt.error, "create connection failed: refused");

  keeper.End();
  s = read();
  EXPECT_EQ(s.service, kServiceStopped);
  EXPECT_FALSE(s.serverConnected) << "a stopped agent is not connected, whatever the flag says";
  EXPECT_EQ(s.lastAttempt.outcome, kAttemptFailed) << "the last attempt stays visible";
  // Taken after End, so that later calls can be shown to leave the final record untouched.
  const auto stopped = inode();
  keeper.SetSession(kSessionConnected);  // a thread that outlived the stop
  keeper.Refresh();
  EXPECT_EQ(inode(), stopped);
  // The flags outlive this test, so the connected flag is taken back for those that follow.
  utils::Flags().Unset({utils::kServerConnected});
}

// Tests that take DBCritical: its lock file stays in the data folder of its first use for the
// whole process, so they share one host root.
class DbLockTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the lock file's folder exists for as long as
  // the tests need it.
  static void SetUpTestSuite() {
    root_ = std::make_unique<platform::testing::TempHostRoot>("dblock");
  }
  static void TearDownTestSuite() { root_.reset(); }
  static std::filesystem::path Folder() {
    // Built from the shared root, so both tests of the suite work in the same folder and must
    // tolerate what the other left there.
    return root_->Path() / "ProgramData/Velmora/Q7IdentityAgent";
  }
  static inline std::unique_ptr<platform::testing::TempHostRoot> root_;
};

// The status view's refresh counts the verifier store; an apply holding DBCritical and the
// store for a long batch must not make the lifecycle (the stop's End, the connection loop's
// session changes) wait behind that count.
TEST_F(DbLockTest, TheStatusViewNeverMakesTheLifecycleWaitForAStoreBusyWithAnApply) {
  const auto folder = Folder();
  std::filesystem::create_directories(folder / "data");
  crypto::Protector key;
  std::vector<std::uint8_t> k(32, 0x42);
  ASSERT_TRUE(key.Set(k));
  // An in-memory store is enough here: the test is about who waits for its connection, not about
  // what is on disk.
  ASSERT_TRUE(db::VerifierDb()->InitWithPath(key, ":memory:"));
  utils::Flags().Set({utils::kVerifierStoreReady});
  StateKeeper keeper(
      utils::Flags(), crypto::ProcessMasterKey(), [] { return db::VerifierDb(); },
      db::DBCritical());
  keeper.Begin(folder / kStateFileName);
  keeper.SetService(kServiceRunning);

  // The apply: DBCritical held and a transaction open on the store's one connection.
  std::promise<bool> held;
  std::promise<void> release;
  auto release_done = release.get_future().share();
  std::jthread apply([&] {
    if (!utils::EnterCritical(db::DBCritical(), 1s, [] { return false; })) {
      // Answers before leaving, since the test thread is blocked on this promise and would
      // otherwise never learn of the failure.
      held.set_value(false);
      return;
    }
    (void)db::VerifierDb()->TxExec([&](db::Tx&) -> Status {
      // Signalled from inside the transaction, so once the test goes on both the lock and the
      // connection are busy.
      held.set_value(true);
      release_done.wait();
      return {};
    });
    // Left only after the transaction has ended, on the same thread that entered.
    EXPECT_TRUE(utils::LeaveCritical(db::DBCritical()));
  });
  ASSERT_TRUE(held.get_future().get()) << "DBCritical not taken";
  // Runs on its own thread because it may wait for the busy store; only the lifecycle calls below
  // must not.
  auto refresh = std::async(std::launch::async, [&] { keeper.Refresh(); });
  std::this_thread::sleep_for(200ms);  // the refresh is at the count by now
  // Also on a separate thread, so a blocked End shows up as a timeout instead of hanging the test.
  auto end = std::async(std::launch::async, [&] {
    keeper.SetSession(kSessionConnected);
    keeper.End();
  });
  // The outcome is kept rather than asserted here. Returning early would skip the release below,
  // and the futures from std::async would then wait in their destructors for work that cannot
  // finish.
  const bool ended = end.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ended) << "the lifecycle waited for the status view's count";
  refresh.get();
  end.get();
  // Joined before the store is destroyed, because the apply thread uses it until its transaction
  // closes.
  apply.join();
  utils::Flags().Unset({utils::kVerifierStoreReady});
  ASSERT_TRUE(db::DestroyVerifierDb());
}

// The core on this program's stores, keys, conversation and flags, with the test's own
// settings and the stores' clean-up given.
CoreEnv WithSettings(utils::Settings& settings, db::StoreCleanUp* stores = nullptr) {
  // With no `stores` given, the process's own clean-up is kept. The service context is also the
  // process's own, but startSyncThread waits on the context passed to it, so cancelling a test's
  // context ends just that thread.
  const CoreEnv p = ProcessCoreEnv();
  return {.random = p.random,
          .activity = p.activity,
          .verifier = p.verifier,
          .stores = stores != nullptr ? *stores : p.stores,
          .keys = p.keys,
          .master_key = p.master_key,
          .settings = settings,
          .conversation = p.conversation,
          .channels = p.channels,
          .flags = p.flags,
          .log_report = p.log_report,
          .state = p.state,
          .service = p.service};
}

TEST(SyncThreadTest, LocalPassesRunEveryPeriodOnlyWhileApproved) {
  platform::testing::TempHostRoot root("sync");
  std::filesystem::create_directories(root.Path() / "ProgramData/Velmora/Q7IdentityAgent/log");
  utils::testing::ResetDeviceStatus();
  utils::testing::MemorySettings settings;
  // 5 is the shortest period PeriodSeconds accepts; a smaller one would fall back to 43200 and the
  // test would see no pass.
  ASSERT_TRUE(settings.Set("2way_sync_period", "5"));
  ASSERT_TRUE(utils::SetDeviceStatus("staged"));
  Timings t;
  t.secondUnit = 20ms;  // the period of 5 "seconds" is 100 ms
  // About ten ticks fit in one period, so a pass starts soon after it falls due.
  t.syncTick = 10ms;

  // Atomic because the hook counts on the sync thread while the test reads.
  std::atomic<int> local{0}, remote{0};
  Hooks hooks;
  hooks.syncUser = [&](bool localOnly) { ++(localOnly ? local : remote); };
  WaitGroup wg;
  Context service;
  // Counted in before the thread starts; otherwise WaitFor could find a count of zero and return
  // too early.
  wg.Add();
  std::jthread thread([&] { startSyncThread(wg, service, hooks, t, WithSettings(settings)); });

  std::this_thread::sleep_for(300ms);  // three periods while only staged
  // Due passes are held back by the status, not dropped: the last sync time has not moved, so the
  // first pass can follow approval at once.
  EXPECT_EQ(local.load(), 0);
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  // Polls for up to 200 x 10 ms, about two seconds, and returns as soon as the condition holds,
  // which keeps the test quick without a fixed sleep.
  auto eventually = [](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  EXPECT_TRUE(eventually([&] { return local.load() >= 1; })) << "no pass after approval";
  // Three passes need at least two more periods, about 200 ms, well within the polling time.
  EXPECT_TRUE(eventually([&] { return local.load() >= 3; })) << "passes did not repeat";
  // The thread passes true to the hook, so only the local counter may move.
  EXPECT_EQ(remote.load(), 0);

  service.Cancel();
  EXPECT_TRUE(wg.WaitFor(2s));
  utils::testing::ResetDeviceStatus();
}

// A period far too long for the clock (10,000,000,000 seconds overflows the nanosecond
// conversion) falls back to the default instead of running a pass at every tick.
TEST(SyncThreadTest, AHugePeriodFallsBackInsteadOfPassingEveryTick) {
  platform::testing::TempHostRoot root("sync-huge");
  std::filesystem::create_directories(root.Path() / "ProgramData/Velmora/Q7IdentityAgent/log");
  utils::testing::ResetDeviceStatus();
  utils::testing::MemorySettings settings;
  ASSERT_TRUE(settings.Set("2way_sync_period", "10000000000"));
  // With the device approved, the period is the one thing that can hold the hook back.
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  Timings t;
  t.syncTick = 10ms;  // a real second per setting second

  std::atomic<int> passes{0};
  Hooks hooks;
  hooks.syncUser = [&](bool) { ++passes; };
  WaitGroup wg;
  Context service;
  wg.Add();
  std::jthread thread([&] { startSyncThread(wg, service, hooks, t, WithSettings(settings)); });
  std::this_thread::sleep_for(300ms);  // thirty ticks
  // The fallback of 43200 real seconds is twelve hours, so a correct thread has made no pass by
  // this point.
  service.Cancel();
  EXPECT_TRUE(wg.WaitFor(2s));
  EXPECT_EQ(passes.load(), 0);
  utils::testing::ResetDeviceStatus();
}

// A removal whose wipe could not have DBCritical is owed; the sync thread finishes it once the
// lock is free.
TEST_F(DbLockTest, AWipeThatCouldNotHaveTheLockIsFinishedByTheSyncThread) {
  const auto folder = Folder();
  std::filesystem::create_directories(folder / "log");
  std::filesystem::create_directories(folder / "data");
  // The config cache and the device status are process-wide and may still hold what an earlier
  // test's folder gave them.
  utils::testing::ResetConfigCache();
  utils::testing::ResetDeviceStatus();
  ASSERT_TRUE(utils::SetDeviceStatus("removed"));
  crypto::Protector key;
  std::vector<std::uint8_t> k(32, 0x42);
  ASSERT_TRUE(key.Set(k));
  // Opened on disk this time, since the test ends by checking that the store's file is gone.
  ASSERT_TRUE(db::VerifierDb()->Init(key));
  ASSERT_TRUE(db::RandomDb().InitWithPath((folder / "random.db").string()));
  // One stored user is enough for StoresHoldUsers to tell a finished wipe from one still owed.
  db::RandomDbUserCtx r;
  r.UserID = "u1";
  r.Username = "ada";
  ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&r, 1)));
  // The test's own clean-up object, later handed to the sync thread, so the owed wipe can be
  // watched from here.
  db::StoreCleanUp stores(db::RandomDb(), db::DBCritical(), utils::Flags(), [] { return false; });
  {
    std::promise<bool> held;
    std::promise<void> release;
    // Holds the lock on another thread, so the clean-up called by the test has to compete for it.
    std::jthread holder([&] {
      const bool took =
          utils::EnterCritical(db::DBCritical(), 1s, [] { return false; }).has_value();
      held.set_value(took);
      if (!took) return;
      release.get_future().wait();
      EXPECT_TRUE(utils::LeaveCritical(db::DBCritical()));
    });
    ASSERT_TRUE(held.get_future().get()) << "DBCritical not taken";
    // Fails because the lock is taken, and leaves the wipe owed.
    EXPECT_FALSE(stores.CleanUpRDBAndVDB());
    // The end of this block joins the holder, so the lock is free before the sync thread starts.
    release.set_value();
  }
  ASSERT_TRUE(stores.WipeOwed());
  // The failed attempt must have left the user in place. An error result does not equal true, so
  // it fails here as well.
  ASSERT_EQ(stores.StoresHoldUsers(), true);
  utils::testing::MemorySettings settings;

  Timings t;
  t.syncTick = 10ms;
  // Left empty: the sync thread checks that syncUser is set before calling it.
  Hooks hooks;
  WaitGroup wg;
  Context service;
  wg.Add();
  std::jthread thread(
      [&] { startSyncThread(wg, service, hooks, t, WithSettings(settings, &stores)); });
  // Waits up to five seconds and stops as soon as the wipe is no longer owed.
  for (int i = 0; i < 500 && stores.WipeOwed(); ++i) std::this_thread::sleep_for(10ms);
  service.Cancel();
  // A longer limit than in the other sync tests, as the thread may be inside a clean-up when it is
  // cancelled.
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_FALSE(stores.WipeOwed());
  EXPECT_EQ(stores.StoresHoldUsers(), false);
  // A finished wipe removes the store's file as well as its users.
  EXPECT_FALSE(std::filesystem::exists(folder / "data/verifier.db"));
  // Clears the cached config and status again, so the removed state does not reach a later test.
  utils::testing::ResetConfigCache();
  utils::testing::ResetDeviceStatus();
}

}  // namespace
}  // namespace q7::service
