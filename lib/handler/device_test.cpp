/*
 * Feeds JSON texts straight to the device and answer handlers and checks what they leave behind in
 * the program's own objects: status, flags, accounts, stores, connection and log. Since those
 * objects outlive a single test, SetUp puts them back to a known start in which no effect has
 * happened yet. Most calls are synchronous; the removal and answer tests add a second thread to
 * observe a handler or a caller while it waits.
 */
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/config.h"
#include "lib/utils/testing/reset.h"
#include "tests/support/handler_env.h"

namespace q7::handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kService(user::context::kServiceAccountName);
using testing::Env;
using testing::HandlerTest;

// The device as the removal steps find it: the built-in Administrator disabled and no other
// enabled administrator than the agent's service account, one stored user, a status.
class DeviceTest : public HandlerTest {
 protected:
  // Also called inside a test to start a table row afresh, so it must work on state that an
  // earlier row has already changed.
  void SetUp() override {
    HandlerTest::SetUp();
    utils::testing::ResetDeviceStatus();
    ASSERT_TRUE(utils::SetDeviceStatus("staged"));
    // The flags are process-wide; one left raised by an earlier test would hide a handler that
    // fails to signal.
    utils::Flags().Unset(
        {utils::kDeviceStatusReady, utils::kMasterKeyReady, utils::kTenantKeyReceived});
    // Removes any earlier tracking record, so that its presence later proves this test's approval
    // wrote it.
    std::filesystem::remove(Env::data / "quit_manager");
    // Adds the disable bit to the account's present flags and leaves the others as they are.
    ASSERT_TRUE(platform::LocalAccounts().SetUserFlags(
        "Administrator", Account("Administrator")->flags | platform::kUfAccountDisable));
    // The removal steps must not count this account as a usable administrator, or Administrator
    // would stay disabled.
    AddAccount(kService, true);
    user::context::UserCtx u;
    u.UserID = "a1";
    u.Username = "alice";
    // The same user goes into both stores, so that keeping and cleaning can be told apart in each.
    ASSERT_TRUE(db::VerifierDb()->Insert(std::span(&u, 1)));
    db::RandomDbUserCtx r;
    r.UserID = "a1";
    r.Username = "alice";
    ASSERT_TRUE(db::RandomDb().InsertUser(std::span(&r, 1)));
  }
  // True only when both stores survive: the verifier file exists and alice's row can still be read
  // from the random-key store.
  static bool StoresKept() {
    db::RandomDbUserCtx r;
    return fs::exists(*db::GetVerifierDbPath()) && db::RandomDb().GetUser("a1", {}, r);
  }
  static bool StoresCleaned() {
    std::vector<db::RandomDbUserCtx> rows;
    // Checks the listing itself, so that a failed query is not mistaken for an empty store.
    EXPECT_TRUE(db::RandomDb().ListUsers(rows));
    return !fs::exists(*db::GetVerifierDbPath()) && rows.empty();
  }
  static std::string StatusFile() {
    return utils::ReadFileToBytes(Env::data / "device_status").value_or("<none>");
  }
  static bool Ready() { return utils::Flags().Get(utils::kDeviceStatusReady); }
  // The administrator recovery of these tests, on the program's accounts and the data
  // folder's "quit_manager" file.
  static quit_manager::Manager& Quit() {
    // Built at the first call and then shared. That call comes from a handler under test, so SetUp
    // has already prepared the accounts and the folder.
    static quit_manager::Manager manager(
        user::Instance(), user::SyncCritical(), [] { return false; }, Env::data / "quit_manager");
    return manager;
  }
  // The clean-up of this program's credential stores.
  static db::StoreCleanUp& Stores() {
    static db::StoreCleanUp stores(db::RandomDb(), db::DBCritical(), utils::Flags(),
                                   [] { return false; });
    return stores;
  }
  // The tenant key the handlers of these tests keep.
  static TenantKey& Tenant() {
    static TenantKey key;
    return key;
  }
  // The device handlers' environment on this program's process-wide objects.
  static DeviceEnv Device() {
    // Designated initialisers must keep the declaration order of DeviceEnv. The lambdas reach the
    // manager and the clean-up only when a handler runs that step.
    return {.conversation = websocket::Conversation(),
            .flags = utils::Flags(),
            .activity = Env::ActivityLog(),
            .master_key = crypto::ProcessMasterKey(),
            .keys = crypto::DefaultKey2Manager(),
            .tenant_key = Tenant(),
            .track_admins = [] { return Quit().Track(); },
            .do_quit = [] { Quit().DoQuit(); },
            .clean_up_stores = [] { return Stores().CleanUpRDBAndVDB(); }};
  }
};

TEST_F(DeviceTest, DeviceStatusMapsStoresAndSignalsReady) {
  struct Case {
    const char* before;
    const char* received;
    const char* stored;
    bool approved_event;
  } cases[] = {
      {"staged", "updated", "approved", true},
      {"restricted", "non-updated", "approved", true},
      {"approved", "non-updated", "approved", false},
      {"init", "staged", "staged", false},
      {"approved", "restricted", "restricted", false},
  };
  for (const auto& c : cases) {
    // Clears the events of the row before, so the check below sees only what this message
    // recorded.
    ClearActivity();
    ASSERT_TRUE(utils::SetDeviceStatus(c.before));
    utils::Flags().Unset({utils::kDeviceStatusReady});
    // Doubled braces print as single ones, so the first row sends {"status":"updated"}.
    DeviceStatus(Device()).Handle(fmt::format(R"({{"status":"{}"}})", c.received));
    EXPECT_EQ(utils::GetDeviceStatus(), c.stored) << c.received;
    EXPECT_EQ(StatusFile(), c.stored) << c.received;
    EXPECT_TRUE(Ready()) << c.received;
    EXPECT_EQ(Events(), c.approved_event ? std::vector<std::string>{"agent_approved"}
                                         : std::vector<std::string>{})
        << c.received;
    // None of these statuses may touch the credential stores; only removal does.
    EXPECT_TRUE(StoresKept()) << c.received;
  }
  // An approval tracks the built-in administrator's state once.
  EXPECT_TRUE(fs::exists(Env::data / "quit_manager"));
  // Tracking records the account's state and must not enable it.
  EXPECT_FALSE(Enabled("Administrator"));
}

TEST_F(DeviceTest, ConsoleRemovedStoresRemovedOnlyAfterTheRemovalSteps) {
  // While the database clean-up waits for DBCritical, the status must not read "removed" yet.
  std::promise<void> held, release;
  std::jthread holder([&] {
    ASSERT_TRUE(utils::EnterCritical(db::DBCritical(), 1s, [] { return false; }));
    held.set_value();
    release.get_future().wait();
    (void)utils::LeaveCritical(db::DBCritical());
  });
  // Without this wait the handler could enter the critical section first and finish, and the
  // status would already read "removed".
  held.get_future().wait();
  auto done = std::async(std::launch::async,
                         [] { DeviceStatus(Device()).Handle(R"({"status":"console-removed"})"); });
  // Gives the handler time to get as far as the clean-up, where it has to wait for the lock. A
  // status stored too early would show in the next check.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(utils::GetDeviceStatus(), "staged");
  EXPECT_FALSE(Ready());
  release.set_value();
  done.get();  // the clean-up took the lock once it was free; the status follows the steps
  holder.join();
  EXPECT_EQ(utils::GetDeviceStatus(), "removed");

  // With the lock free, the stores are cleaned before "removed" is stored.
  Env::OpenVerifier();
  // A different status is set first, so "removed" below cannot be left over from the first half.
  ASSERT_TRUE(utils::SetDeviceStatus("approved"));
  DeviceStatus(Device()).Handle(R"({"status":"console-removed"})");
  EXPECT_EQ(StatusFile(), "removed");
  EXPECT_TRUE(StoresCleaned());
  EXPECT_TRUE(Enabled("Administrator"));  // DoQuit found no other enabled administrator
  EXPECT_TRUE(Ready());
}

TEST_F(DeviceTest, ErrorCodesSetStatusQuitAndCleanAsTheirCodeSays) {
  struct Case {
    int code;
    const char* status;  // nullptr: unchanged
    bool cleaned;
    bool closed;
  } cases[] = {
      {5, "restricted", false, false},
      {3, "removed", true, true},
      {4, "device_uuid_duplicated", true, true},
      {7, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // An earlier row may have removed the verifier store. It has to be open again before SetUp,
    // which inserts alice into it.
    Env::OpenVerifier();
    SetUp();
    // The counter only grows, so each row compares with its own starting value, taken after SetUp.
    const int closes = session_.conn->closes.load();
    Error(Device()).Handle(fmt::format(R"({{"code":{},"message":"m","timestamp":1}})", c.code));
    EXPECT_EQ(utils::GetDeviceStatus(), c.status ? c.status : "staged") << c.code;
    EXPECT_EQ(StatusFile(), c.status ? c.status : "staged") << c.code;
    // Code 7 is unknown and must leave everything alone: no flag, no enabled administrator, no
    // status.
    EXPECT_EQ(Ready(), c.status != nullptr) << c.code;
    // Restriction also enables the administrator, although it cleans nothing: code 5 quits but
    // keeps the stores.
    EXPECT_EQ(Enabled("Administrator"), c.status != nullptr) << c.code;
    EXPECT_EQ(c.cleaned ? StoresCleaned() : StoresKept(), true) << c.code;
    EXPECT_EQ(session_.conn->closes.load() > closes, c.closed) << c.code;
  }
  // As a number this code would remove the device. As text it fails to decode, and the status
  // stays "staged" from the last row's SetUp.
  Error(Device()).Handle(R"({"code":"3"})");  // wrong type: dropped
  EXPECT_EQ(utils::GetDeviceStatus(), "staged");
}

TEST_F(DeviceTest, NotifyDeviceClosesOrSyncsOrLogs) {
  // Records the argument of each pass and then fails, so one call checks both the request and the
  // logging of its error.
  struct Counting : ISyncService {
    Status SyncUser(bool local_only) override {
      calls.push_back(local_only);
      // Needs the q7 qualifier, because inside this namespace plain Error names the message
      // handler.
      return q7::Error("no pass today");
    }
    std::vector<bool> calls;
  };
  auto sync = std::make_shared<Counting>();
  for (const char* action : {"remove", "approve", "restrict", "unrestrict"}) {
    const int closes = session_.conn->closes.load();
    NotifyDevice(Device()).Handle(fmt::format(R"({{"action":"{}"}})", action));
    EXPECT_GT(session_.conn->closes.load(), closes) << action;
  }
  // The ended conversation closes its connection once more on its own way out.
  while (!websocket::Conversation().IsDone()) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);
  const int closes = session_.conn->closes.load();
  NotifyDevice(Device(), sync).Handle(R"({"action":"fullsync"})");
  // One pass, with local_only false: a full sync goes to the directory.
  EXPECT_EQ(sync->calls, (std::vector<bool>{false}));
  NotifyDevice(Device()).Handle(R"({"action":"fullsync"})");  // no sync service bound
  // With the flag down even a bound service must not be called, so the count stays at one.
  utils::Flags().Unset({utils::kVerifierStoreReady});
  NotifyDevice(Device(), sync).Handle(R"({"action":"fullsync"})");
  EXPECT_EQ(sync->calls.size(), 1u);
  NotifyDevice(Device(), sync).Handle(R"({"action":"reboot"})");
  // An array holding "remove" is no action text: the message is dropped and the connection stays
  // open.
  NotifyDevice(Device(), sync).Handle(R"({"action":["remove"]})");
  EXPECT_EQ(session_.conn->closes.load(), closes);
  const std::string log = websocket::testing::ReadLog(Env::root);
  EXPECT_NE(log.find("Fail to do Sync3, no pass today"), std::string::npos);
  EXPECT_NE(log.find("verifier DB not ready, no fullsync"), std::string::npos);
  EXPECT_NE(log.find("Unknown notify action: reboot"), std::string::npos);
  EXPECT_NE(log.find("Fail to parse notify device"), std::string::npos);
}

TEST_F(DeviceTest, MetaKeyOpensTheMasterKeyAndSignalsReady) {
  // The first text is not base64 and the next is not even a string. Neither may raise the flag.
  DeviceMetaKey(Device()).Handle(R"({"key":"not base64!"})");
  EXPECT_FALSE(utils::Flags().Get(utils::kMasterKeyReady));
  DeviceMetaKey(Device()).Handle(R"({"key":1})");
  EXPECT_FALSE(utils::Flags().Get(utils::kMasterKeyReady));

  auto key2 = crypto::GetKey2();
  ASSERT_TRUE(key2) << key2.error().Message();
  // Builds a delivery the way the handler expects it: a 32-byte key sealed under this process's
  // key2, then base64 encoded for the JSON.
  auto sealed = crypto::Encrypt(q7::Bytes(32, 0xA1), *key2);
  ASSERT_TRUE(sealed);
  DeviceMetaKey(Device()).Handle(fmt::format(R"({{"key":"{}"}})", Base64Encode(*sealed)));
  EXPECT_TRUE(utils::Flags().Get(utils::kMasterKeyReady));
  EXPECT_FALSE(crypto::IsMasterKeyEmpty());
}

TEST_F(DeviceTest, TenantKeyIsReplacedAndSignalled) {
  // An empty key is still an answer: it is stored, and the flag goes up so that waiters stop
  // waiting.
  TenantPublicKey(Device()).Handle(R"({"key":""})");
  EXPECT_EQ(Tenant().Get(), "");
  EXPECT_TRUE(utils::Flags().Get(utils::kTenantKeyReceived));
  TenantPublicKey(Device()).Handle(R"({"key":"PEM-1"})");
  // The wrong type fails to decode, so the key received before it stays in place.
  TenantPublicKey(Device()).Handle(R"({"key":false})");  // dropped
  EXPECT_EQ(Tenant().Get(), "PEM-1");
  Command().Handle(R"({"uuid":"c","script":"s","action":"run","timestamp":1})");
  Command().Handle("{");
  Dummy().Handle("anything");
  // Neither a valid command, nor a broken one, nor a message to Dummy may change the device
  // status.
  EXPECT_EQ(utils::GetDeviceStatus(), "staged");
}

TEST_F(DeviceTest, AnswersReachTheirWaitingCallers) {
  channel_manager::Channels channels(websocket::Conversation(), utils::Flags());
  struct Case {
    std::string_view channel;
    // Held through the interface, so that one loop can drive all four handler types.
    std::shared_ptr<websocket::MessageHandlerInterface> handler;
    std::string id;
    std::string answer;
  } cases[] = {
      {"userResetPassword", std::make_shared<UserResetPassword>(channels), "u1",
       R"({"success":true,"userId":"u1"})"},
      {"userRegenOTP", std::make_shared<UserRegenOTP>(channels), "u2",
       R"({"success":true,"userId":"u2"})"},
      {"userVerifyOTP", std::make_shared<UserVerifyOTP>(channels), "u3",
       R"({"success":true,"userId":"u3","tenantRSAPublicKey":"K"})"},
      {"tenantPasswordPolicy", std::make_shared<TenantPasswordPolicy>(channels), "",
       R"({"minPasswordLen":12,"passwordPolicy":3})"},
  };
  for (auto& c : cases) {
    channels.AddChannel(std::string(c.channel));
    // RequestJson blocks until its answer or the 10 s limit, so it runs on another thread while
    // this one plays the directory.
    auto waiter = std::async(std::launch::async, [&] {
      return channels.RequestJson(c.channel, c.id, std::string("{}"), 10s);
    });
    // Waits until the request has been sent and then until it is registered as pending; an answer
    // given before that would find no waiter and be dropped.
    EXPECT_NE(session_.NextSent(), "");
    while (channels.PendingRequests(c.channel) == 0) std::this_thread::yield();
    // Undecodable: nobody released.
    c.handler->Handle(c.id.empty() ? R"({"minPasswordLen":"12"})" : R"({"userId":5})");
    // An answer for another user on the same channel must not release this caller. The policy has
    // no user, so it has no such case.
    if (!c.id.empty()) c.handler->Handle(R"({"success":true,"userId":"someone-else"})");
    // After both misses the caller must still be waiting; only the matching answer below may end
    // the wait.
    ASSERT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << c.channel;
    c.handler->Handle(c.answer);
    auto got = waiter.get();
    ASSERT_TRUE(got) << c.channel;
    // Each channel delivers its own message type, and the cast throws if the handler passed on
    // another one. The field read is one that the answer set, which shows the content arrived too.
    if (c.channel == "userVerifyOTP") {
      EXPECT_EQ(std::any_cast<protocol::UserVerifyOTPMessage>(*got).TenantRSAPublicKey, "K");
    } else if (c.channel == "tenantPasswordPolicy") {
      EXPECT_EQ(std::any_cast<protocol::TenantPasswordPolicyMessage>(*got).MinPasswordLen, 12);
    } else if (c.channel == "userRegenOTP") {
      EXPECT_EQ(std::any_cast<protocol::UserRegenOTPMessage>(*got).UserId, "u2");
    } else {
      EXPECT_TRUE(std::any_cast<protocol::UserResetPasswordMessage>(*got).Success);
    }
  }
}

}  // namespace
}  // namespace q7::handler
