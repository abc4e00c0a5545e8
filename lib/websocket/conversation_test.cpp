/*
 * Drives the conversation over a fake connection: a test pushes frames in as the server would and
 * reads what the sender wrote from the `written` queue. Run executes on a background thread, so
 * results come back through bounded waits on channels instead of sleeps, and a test that needs the
 * threads finished waits for Run to return first. Several tests also read the log file, which they
 * share, because some outcomes show only there. The masking tests call the log filters directly,
 * and the route table has a test of its own, without a conversation.
 */
#include "lib/websocket/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <thread>

#include "tests/support/freed_secrets.h"

#include "tests/support/websocket.h"

namespace q7::websocket {
namespace {

using testing::FakeConn;
using namespace std::chrono_literals;

// Set by main before the tests run. They write to the same log below it, so text found there may
// stem from an earlier test unless the search starts past what was already logged.
std::filesystem::path g_root;

// Handle runs on the dispatcher thread; the channel carries a copy of the data over to the test
// thread, which can then wait for it.
class Recorder : public MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override { (void)got.Send(std::string(data)); }
  // Far more room than the five messages a test routes here, so the dispatcher need not wait for
  // the test to read.
  Chan<std::string> got{64};
};

// Blocks in Handle until released.
class Gate : public MessageHandlerInterface {
 public:
  // Reports its entry before it blocks, so a test that has read `entered` knows the dispatcher is
  // held inside this call.
  void Handle(std::string_view data) override {
    (void)entered.Send(std::string(data));
    (void)release.Receive();
  }
  Chan<std::string> entered{4};
  // Buffered, so a release sent before the handler reaches its wait is kept for it.
  Chan<int> release{4};
};

// A timeout becomes a readable text instead of an empty value, so the failed comparison says what
// happened and a lost message cannot hang the test.
std::string Received(Chan<std::string>& c) {
  auto v = c.Receive({}, 10s);
  return v ? *v : "<nothing within 10s>";
}

// One conversation on a fake connection, run on a thread of the fixture.
class ConversationTest : public ::testing::Test {
 protected:
  // The order matters. Reset carries the old connection over into the new session, so SetConn must
  // follow it, and Run picks up session and connection once at its start, so both must be in place
  // before the thread begins. A test that calls this again must first have seen the previous Run
  // end, because Reset must not overlap it.
  void Start(MessageRoute route = {}) {
    conn = std::make_shared<FakeConn>();
    conv.Reset();
    conv.SetConn(conn);
    conv.SetRouteMap(std::move(route));
    runner = std::jthread([this] {
      conv.Run();
      (void)ended.Send(1);
    });
  }
  // Waits for Run to return.
  bool Ended() { return ended.Receive({}, 10s).has_value(); }
  // Closing the connection makes the reader's pending read fail, which ends Run. Without it the
  // join in `runner`'s destructor would wait forever for a conversation still going.
  void TearDown() override {
    if (conn) (void)conv.Close();
  }

  conversation conv;
  std::shared_ptr<FakeConn> conn;
  Chan<int> ended{1};
  // Declared last so that it is destroyed, and thereby joined, first: its thread still uses `conv`
  // and `ended`.
  std::jthread runner;
};

// The unknown channel comes first, so the routed messages after it also prove that it did not end
// the conversation.
TEST_F(ConversationTest, RoutesRawDataAndDropsUnknownChannels) {
  auto rec = std::make_shared<Recorder>();
  auto route = NewMessageRoute();
  route.AddRoute("notifyDevice", rec);
  Start(std::move(route));

  conn->Push(FrameType::kText, R"({"channel":"noSuchChannel","data":{"secret":1}})");
  const char* datas[] = {R"({"action":"fullsync"})", R"([1, {"a": "b"}])", R"("text")", "42",
                         "null"};
  // The member is spelled "Channel" here and "channel" above: both spellings must decode.
  for (const char* d : datas) {
    conn->Push(FrameType::kText, std::string(R"({"Channel": "notifyDevice", "data": )") + d + "}");
  }
  // The handler gets the data as the text that was sent, spaces included, whatever its JSON type;
  // a bare null arrives as "null".
  for (const char* d : datas) EXPECT_EQ(Received(rec->got), d);
  EXPECT_FALSE(conv.IsDone());  // still going
  // The last message's "done" line may still be on its way, but the dispatcher runs one handler at
  // a time, so the earlier messages' lines were written before the last one was handled.
  const auto log = testing::ReadLog(g_root);
  EXPECT_NE(log.find("Unknown message 'noSuchChannel'"), std::string::npos);
  EXPECT_NE(log.find("Handle message 'notifyDevice' start"), std::string::npos);
  EXPECT_NE(log.find("Handle message 'notifyDevice' done"), std::string::npos);
  EXPECT_TRUE(conv.Close());
  EXPECT_TRUE(Ended());
}

TEST_F(ConversationTest, BinaryFrameEndsRunAfterAllThreeThreadsAreDone) {
  Start();
  // Earlier tests logged the same "done" lines. Only what follows this point counts, and this
  // run's threads cannot finish before the frame below is pushed.
  const auto before = testing::ReadLog(g_root).size();
  conn->Push(FrameType::kBinary, "\x01\x02");
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(conv.IsDone());
  const auto log = testing::ReadLog(g_root).substr(before);
  for (const char* line : {"fail to get text message", "readConn thread done",
                           "handle message thread done", "send response thread done"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The test has not called Close itself, so this close came from the failing thread. More than
  // one thread may fail and close, hence no exact count.
  EXPECT_GE(conn->closes.load(), 1);
}

TEST_F(ConversationTest, UndecodableEnvelopeEndsTheConversation) {
  // In turn: no JSON at all, a channel that is not a string, a top level that is not an object,
  // and text after a complete envelope.
  for (const char* bad : {"not json", R"({"channel": 5, "data": {}})", "[1]",
                          R"({"channel":"a","data":{}} trailing)"}) {
    SCOPED_TRACE(bad);
    Start();
    conn->Push(FrameType::kText, bad);
    ASSERT_TRUE(Ended());
    // Ended is signalled from inside the runner thread; the join lets that thread finish before
    // the next round starts another.
    runner.join();
    EXPECT_NE(testing::ReadLog(g_root).find("fail to load message json: "), std::string::npos);
  }
}

// With nothing to do, the reader sits in a read and the other two wait on their queues. Close
// fails the read, and the reader's failure cancels the context that wakes the others.
TEST_F(ConversationTest, CloseFromAnotherThreadEndsAnIdleConversation) {
  Start();
  std::jthread closer([this] { EXPECT_TRUE(conv.Close()); });
  EXPECT_TRUE(Ended());
}

// The dispatcher copies the table pointer under the lock and releases the lock before it calls the
// handler, so a swap can go through while a handler is blocked.
TEST_F(ConversationTest, RouteTableSwappedWhileAHandlerRuns) {
  auto gate = std::make_shared<Gate>();
  auto next = std::make_shared<Recorder>();
  auto first = NewMessageRoute();
  first.AddRoute("user", gate);
  Start(std::move(first));

  conn->Push(FrameType::kText, R"({"channel":"user","data":{"n":1}})");
  ASSERT_EQ(Received(gate->entered), R"({"n":1})");
  auto second = NewMessageRoute();
  second.AddRoute("user", next);
  conv.SetRouteMap(std::move(second));  // must not wait for the running handler
  // Pushed while the gate still holds the dispatcher. Its route is looked up only when it is
  // dispatched, after the swap, so it must reach the new handler.
  conn->Push(FrameType::kText, R"({"channel":"user","data":{"n":2}})");
  (void)gate->release.Send(1);
  EXPECT_EQ(Received(next->got), R"({"n":2})");
  // The second message has already arrived at `next`, so an immediate look is enough to show that
  // the old handler did not get it too.
  EXPECT_EQ(gate->entered.TryReceive(), std::nullopt);
}

TEST_F(ConversationTest, QueuedMessagesAreSentAsTextEnvelopes) {
  Start();
  protocol::SystemStatus st{1700000000, 10, 5, true, "10.0.0.9"};
  ASSERT_TRUE(conv.BufferResponse("systemStatus", st));
  ASSERT_TRUE(conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  EXPECT_EQ(Received(conn->written),
            R"({"channel":"systemStatus","data":{"uptime":1700000000,"storageTotal":10,)"
            R"("storageUsage":5,"diskEncrypted":true,"primaryIp":"10.0.0.9"}})");
  EXPECT_EQ(Received(conn->written), R"({"channel":"deviceStatus","data":{}})");

  // A lone 0xFF byte is not valid UTF-8, so encoding fails. The caller gets the error directly and
  // nothing is queued.
  auto bad = conv.BufferResponse("systemStatus", protocol::DeviceStatusMessage{"\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("fail to dump message: ", 0), 0u);
}

// Queueing succeeds even though the write will fail, because BufferResponse does not wait for the
// write. The failure surfaces in the sender, which ends the conversation.
TEST_F(ConversationTest, WriteErrorEndsTheConversation) {
  Start();
  conn->fail_writes = true;
  ASSERT_TRUE(conv.BufferResponse("systemStatus", protocol::SystemStatus{}));
  EXPECT_TRUE(Ended());
  EXPECT_NE(testing::ReadLog(g_root).find("broken pipe"), std::string::npos);
}

TEST(ConversationBufferTest, FullQueueTimesOutUnlessTheConversationIsOver) {
  {
    conversation conv(300ms);
    // Before the first Reset nothing runs: a message is dropped without waiting.
    EXPECT_TRUE(conv.BufferResponse("log", protocol::GetDeviceStatus{}));

    conv.Reset();
    conv.SetConn(std::make_shared<FakeConn>());
    ASSERT_TRUE(conv.BufferResponse("a", protocol::GetDeviceStatus{}));  // fills the one slot
    auto st = conv.BufferResponse("b", protocol::GetDeviceStatus{});     // no sender: times out
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrWebsocketTimeout()));
  }

  // Once the conversation is over, a full queue drops the message at once (no 1-hour wait).
  conversation conv(std::chrono::hours(1));
  auto conn = std::make_shared<FakeConn>();
  conv.Reset();
  conv.SetConn(conn);
  ASSERT_TRUE(conv.BufferResponse("a", protocol::GetDeviceStatus{}));
  std::jthread run([&] { conv.Run(); });
  // Closing before "a" is written could drop it while it is still queued, so the test waits for
  // the write first.
  ASSERT_TRUE(conn->written.Receive({}, 10s));  // the sender drained "a"
  ASSERT_TRUE(conv.Close());
  run.join();
  // The cancelled context is checked before the queue is touched, so neither message takes the
  // single slot. If "c" did, "d" would wait for the full hour.
  ASSERT_TRUE(conv.BufferResponse("c", protocol::GetDeviceStatus{}));
  EXPECT_TRUE(conv.BufferResponse("d", protocol::GetDeviceStatus{}));
  // And the sender side gives success without sending anything.
  EXPECT_TRUE(conv.SendResponse());
  EXPECT_FALSE(conn->written.TryReceive());
}

TEST(MaskingTest, UserAnswersAndResetRequestsHideSecrets) {
  const std::string user =
      R"({"notFound":["ghost"],"forbidden":[],"users":[{"id":"u1","username":"alice",)"
      R"("displayName":"Alice","hashType":"HT","hashMeta":"HM","srpVerifier":"VER","srpSalt":"SALT",)"
      R"("userStatus":"Active","uid":7,"gid":8,"totpKey":"TOTP","privilege":"general","version":3}],)"
      R"("idType":"ID"})";
  EXPECT_EQ(
      FilterOutSensitive("user", user),
      R"([user] {"notFound":["ghost"],"forbidden":[],"users":[{"id":"u1","username":"alice",)"
      R"("displayName":"Alice","hashType":"******","hashMeta":"******","srpVerifier":"******",)"
      R"("srpSalt":"******","userStatus":"Active","uid":7,"gid":8,"totpKey":"******",)"
      R"("privilege":"general","version":3}],"idType":"ID"})");
  // "users" is not an array, so the data cannot be decoded and masked. The log text then keeps
  // only the channel tag instead of falling back to the raw data.
  EXPECT_EQ(FilterOutSensitive("user", R"({"users":"oops","srpVerifier":"VER"})"), "[user] ");
  // For this channel even well-formed data is left out entirely.
  EXPECT_EQ(FilterOutSensitive("deviceMetaKey", R"({"key":"SECRETKEY"})"), "[deviceMetaKey] ");
  EXPECT_EQ(FilterOutSensitive("notifyDevice", R"({"action":"remove"})"),
            R"([notifyDevice] {"action":"remove"})");

  const std::string reset =
      R"({"userId":"u1","srpVerifier":"V1","srpSalt":"S1","encryptedAESKey":"A1",)"
      R"("encryptedNTPassword":"N1","oldSrpVerifier":"O1","otp":"123456","lang":"fr"})";
  EXPECT_EQ(FilterOutSensitiveResponse("userResetPassword", reset),
            R"([userResetPassword] {"userId":"u1","srpVerifier":"******","srpSalt":"******",)"
            R"("encryptedAESKey":"******","encryptedNTPassword":"******",)"
            R"("oldSrpVerifier":"******","otp":"******","lang":"fr"})");
  EXPECT_EQ(FilterOutSensitiveResponse("userResetPassword", "{broken"), "[userResetPassword] ");
  EXPECT_EQ(FilterOutSensitiveResponse("userVerifyOTP", R"({"userId":"u1","otp":"482913"})"),
            R"([userVerifyOTP] {"userId":"u1","otp":"******"})");
  // The code is a number where text is expected, which counts as undecodable, so nothing but the
  // tag is shown.
  EXPECT_EQ(FilterOutSensitiveResponse("userVerifyOTP", R"({"otp":7})"), "[userVerifyOTP] ");
  EXPECT_EQ(FilterOutSensitiveResponse("userRegenOTP", R"({"userId":"u1"})"),
            R"([userRegenOTP] {"userId":"u1"})");
}

// A long message is logged cut to a few KiB with its length; one whose secrets would have to be
// masked is logged by its length alone (it is not decoded for the log).
TEST(MaskingTest, LongMessagesAreCutAndSecretOnesShownByLength) {
  const std::string big = R"({"text":")" + std::string(1 << 20, 'x') + "\u00e9" + R"("})";
  const std::string shown = FilterOutSensitive("notifyDevice", big);
  EXPECT_EQ(shown.substr(0, 25), R"([notifyDevice] {"text":"x)");
  // The tag takes 15 characters and the tail, "... (1048589 bytes)", takes 19, so the 16 and 40
  // leave a little slack around the cut data.
  EXPECT_LE(shown.size(), 16u + protocol::kMaxLoggedData + 40u);
  EXPECT_TRUE(shown.ends_with("... (" + std::to_string(big.size()) + " bytes)"))
      << shown.substr(shown.size() - 40);
  EXPECT_TRUE(FilterOutSensitiveResponse("systemInfo", big)
                  .ends_with("... (" + std::to_string(big.size()) + " bytes)"));

  // A cut never splits a UTF-8 sequence.
  std::string accents = R"({"t":")";
  while (accents.size() < protocol::kMaxLoggedData + 10) accents += "\xC3\xA9";
  accents += R"("})";
  const std::string cut = FilterOutSensitive("notifyDevice", accents);
  const std::string body = cut.substr(0, cut.rfind("... ("));
  // Each accent is the byte pair C3 A9. A cut between the two would leave one C3 without its A9,
  // and the counts would differ.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\xC3'),
            std::count(body.begin(), body.end(), '\xA9'));

  std::string users = R"({"users":[)";
  while (users.size() <= protocol::kMaxLoggedData)
    users += R"({"id":"u1","srpVerifier":"VERIFIER-SECRET"},)";
  // Turns the last trailing comma into the closing bracket. The text is then valid JSON, so it is
  // its length, not a decoding failure, that hides it.
  users.back() = ']';
  users += "}";
  EXPECT_EQ(FilterOutSensitive("user", users),
            "[user] (" + std::to_string(users.size()) + " bytes)");
  std::string reset = R"({"userId":"u1","encryptedAESKey":")" +
                      std::string(protocol::kMaxLoggedData, 'A') + R"("})";
  EXPECT_EQ(FilterOutSensitiveResponse("userResetPassword", reset),
            "[userResetPassword] (" + std::to_string(reset.size()) + " bytes)");
}

TEST_F(ConversationTest, LoggedCopiesNeverCarrySecrets) {
  auto rec = std::make_shared<Recorder>();
  auto route = NewMessageRoute();
  route.AddRoute("deviceMetaKey", rec);
  Start(std::move(route));
  conn->Push(FrameType::kText, R"({"channel":"deviceMetaKey","data":{"key":"MetaKeySecret42"}})");
  EXPECT_EQ(Received(rec->got), R"({"key":"MetaKeySecret42"})");  // the handler gets it all

  protocol::UserResetPassword req;
  req.UserId = "u1";
  req.SrpVerifier = protocol::SliceString::FromText("VerifierSecret42");
  req.EncryptedNTPassword = protocol::SliceString::FromText("PasswordSecret42");
  ASSERT_TRUE(conv.BufferResponse("userResetPassword", req));
  // The sender logs a message before it writes it, so once the text arrives here its log line has
  // been issued.
  const auto sent = Received(conn->written);
  EXPECT_NE(sent.find("PasswordSecret42"), std::string::npos);  // the message is unchanged

  const auto log = testing::ReadLog(g_root);
  // The sent copy is logged whole, with only its secrets masked.
  EXPECT_NE(
      log.find(R"(msg=">>> [userResetPassword] {\"userId\":\"u1\",\"srpVerifier\":\"******\",)"
               R"(\"srpSalt\":\"******\",\"encryptedAESKey\":\"******\",)"
               R"(\"encryptedNTPassword\":\"******\",\"oldSrpVerifier\":\"******\"}")"),
      std::string::npos)
      << log;
  for (const char* secret : {"MetaKeySecret42", "VerifierSecret42", "PasswordSecret42"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Signals each message without keeping a copy of it.
class Counter : public MessageHandlerInterface {
 public:
  // A Recorder would make its own copy of the secret, and freeing that copy would be taken for a
  // leak of the conversation.
  void Handle(std::string_view) override { (void)got.Send(1); }
  Chan<int> got{64};
};

// No block the conversation frees still holds a secret: received messages (routed, on an
// unknown channel, undecodable), their masked log copies, and the messages it sends.
TEST_F(ConversationTest, FreedMemoryHoldsNoSecret) {
  // Each path gets its own marker, so the indices reported on failure tell which copy was left
  // unwiped.
  const std::string verifier = "VerifierNeedle-7f3a9c21e4b8";
  const std::string totp = "TotpNeedle-5d2e8f1a6c09";
  const std::string unknown = "UnknownNeedle-2b7d4e9f0a13";
  const std::string broken = "BrokenNeedle-8c1f5a3e7d26";
  const std::string aes = "AebLzoGtlnjy-8a9y3d4o7b86";
  const std::string otp = "OtpNeedle-1a6f3c8e2b97";
  // Built before the watch: the test's own temporaries are not the agent's copies.
  std::string user_msg = R"({"channel":"user","data":{"users":[{"id":"u1","srpVerifier":")" +
                         verifier + R"(","totpKey":")" + totp + R"("}]}})";
  std::string unknown_msg = R"({"channel":"noSuchChannel","data":{"key":")" + unknown + R"("}})";
  // The outer closing brace is left out, so the payload fails to decode while it already holds the
  // secret.
  std::string broken_msg = R"({"channel":"user","data":{"key":")" + broken + R"("})";
  protocol::UserResetPassword req;
  req.UserId = "u1";
  req.EncryptedAESKey = protocol::SliceString::FromText(aes);
  req.Otp = otp;
  // Only prepared here. The switch comes after the first two messages, so their masked log copies
  // are still made under the watch.
  std::filesystem::path quiet = g_root / "component.quiet";
  std::ofstream(quiet)
      << "lib_websocket=3\n";  // no "<<<" lines: an unknown channel's data is logged as is

  auto counter = std::make_shared<Counter>();
  auto route = NewMessageRoute();
  route.AddRoute("user", counter);
  Start(std::move(route));
  std::string sent;
  std::vector<std::string> found;
  {
    q7::testing::FreedSecretWatch watch({verifier, totp, unknown, broken, aes, otp});
    // Moved rather than copied, so the test keeps no second copy that would be freed during the
    // watch.
    conn->Push(FrameType::kText, std::move(user_msg));
    ASSERT_TRUE(counter->got.Receive({}, 10s));
    ASSERT_TRUE(conv.BufferResponse("userResetPassword", req));
    auto written = conn->written.Receive({}, 10s);  // moved out: the test keeps the only copy
    ASSERT_TRUE(written);
    sent = std::move(*written);

    logger::ResetLogPathAndLogLevel(g_root / "service.log", quiet);
    conn->Push(FrameType::kText, std::move(unknown_msg));
    conn->Push(FrameType::kText, std::move(broken_msg));  // ends the conversation
    // Payloads may still be alive in the threads until Run returns; stopping the watch earlier
    // would miss their release.
    ASSERT_TRUE(Ended());
    found = watch.Stop();
  }
  // Brings the normal log settings back for the tests that follow.
  logger::ResetLogPathAndLogLevel(g_root / "service.log", g_root / "component.debug");
  // Shows that the secret really travelled through the sender; otherwise an empty result below
  // would prove nothing.
  EXPECT_NE(sent.find(aes), std::string::npos);
  EXPECT_TRUE(found.empty()) << "0 verifier, 1 totp, 2 unknown, 3 broken, 4 aes, 5 otp: "
                             << ::testing::PrintToString(found);
  EXPECT_EQ(testing::ReadLog(g_root).find(verifier), std::string::npos);
}

TEST(MessageRouteTest, AddReplacesAndRouteReportsFound) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  auto route = NewMessageRoute();
  EXPECT_FALSE(route.Route("x").second);
  route.AddRoute("x", a);
  route.AddRoute("x", b);
  auto [h, found] = route.Route("x");
  EXPECT_TRUE(found);
  EXPECT_EQ(h, b);
  EXPECT_FALSE(route.Route("X").second);  // channel names are exact
}

}  // namespace
}  // namespace q7::websocket

// Logging is set up before the tests run because they read the log below `g_root`.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::websocket::g_root = q7::websocket::testing::InitTestLogging("q7_conversation_test");
  return RUN_ALL_TESTS();
}
