/*
 * Runs the registry and its request managers against a live test session, with questions asked on
 * other threads while the test thread plays the answering side through Done. The order matters: an
 * answer given before its waiter is registered is dropped, so the tests spin on PendingRequests
 * until the expected number is waiting. The failure cases check the kind of error, and where a
 * manager was involved also that nothing was sent or left pending.
 */
#include "lib/channel_manager/channel_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "tests/support/websocket_session.h"

namespace q7::channel_manager {
namespace {

using namespace std::chrono_literals;
using protocol::UserResetPasswordMessage;
using websocket::testing::LiveSession;

constexpr std::string_view kChannel = "userResetPassword";

protocol::UserRegenOTP Question(const char* id) { return {id, ""}; }

std::future<Result<std::any>> Ask(Channels& channels, const char* id,
                                  std::chrono::milliseconds limit = 10s) {
  // channels is captured by reference, so it must outlive the task. It does: the future from
  // std::async blocks in its destructor until the task ends, and the tests declare their futures
  // after the registry.
  return std::async(std::launch::async,
                    [=, &channels] { return channels.Request(kChannel, id, Question(id), limit); });
}

TEST(ChannelManagerTest, OneAnswerReleasesEveryWaiterOnItsIdentifier) {
  Channels channels(websocket::Conversation(), utils::Flags());
  channels.AddChannel(std::string(kChannel));
  LiveSession session;
  auto a = Ask(channels, "u1");
  auto b = Ask(channels, "u1");
  auto other = Ask(channels, "u2", 500ms);
  for (int i = 0; i < 3; ++i) {
    const auto sent = session.NextSent();
    // Two askers sharing an identifier still send a question each, hence three messages. They come
    // from separate threads in no fixed order, so the compared prefix stops at the "u" that "u1"
    // and "u2" share.
    EXPECT_EQ(sent.rfind(R"({"channel":"userResetPassword","data":{"userId":"u)", 0), 0u) << sent;
  }
  while (channels.PendingRequests(kChannel) < 3) std::this_thread::yield();
  // If identifiers were matched without regard to case, this answer would release both "u1"
  // waiters with Success false and the checks below would fail.
  channels.Done(kChannel, "U1", UserResetPasswordMessage{false, "U1"});  // identifiers are exact
  channels.Done(kChannel, "u1", UserResetPasswordMessage{true, "u1"});
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().Message();
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
    // record type shows up as a failed assertion.
    const auto* answer = std::any_cast<UserResetPasswordMessage>(&*r);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->Success);
    EXPECT_EQ(answer->UserId, "u1");
  }
  auto r = other.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRequestTimeout()));
  // "U1" still waits for nobody; "u2" was withdrawn at its time limit.
  EXPECT_EQ(channels.PendingRequests(kChannel), 0u);
}

TEST(ChannelManagerTest, LateAnswerIsDropped) {
  Channels channels(websocket::Conversation(), utils::Flags());
  channels.AddChannel(std::string(kChannel));
  LiveSession session;
  auto r = channels.Request(kChannel, "late", Question("late"), 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRequestTimeout()));
  channels.Done(kChannel, "late",
                UserResetPasswordMessage{false, "late"});  // nobody waits: dropped

  // Asks again under the same identifier: had the late answer been stored, this request would come
  // back with its Success false rather than the true sent below.
  auto next = Ask(channels, "late");
  (void)session.NextSent();
  (void)session.NextSent();
  while (channels.PendingRequests(kChannel) < 1) std::this_thread::yield();
  channels.Done(kChannel, "late", UserResetPasswordMessage{true, "late"});
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::any_cast<UserResetPasswordMessage>(*got).Success);
}

TEST(ChannelManagerTest, FailuresLeaveNoPendingRequest) {
  // Unknown channel.
  Channels channels(websocket::Conversation(), utils::Flags());
  auto r = channels.Request("neverRegistered", "x", Question("x"), 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnknownChannel()));

  channels.AddChannel(std::string(kChannel));
  {
    // Not connected: fails at once and sends nothing.
    LiveSession session;
    utils::Flags().Unset({utils::kServerConnected});
    r = channels.Request(kChannel, "x", Question("x"), 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRequestTimeout()));
    EXPECT_FALSE(session.conn->written.TryReceive());
  }
  {
    // The question cannot be encoded.
    LiveSession session;
    // The byte FF never occurs in UTF-8, so the encoding fails; the error travels through Request
    // into the manager and comes out as ErrInternal.
    r = channels.Request(kChannel, "x", Question("\xff"), 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInternal()));
    EXPECT_EQ(channels.PendingRequests(kChannel), 0u);
  }
  {
    // The outgoing queue stays full: no sender runs and one message already waits.
    websocket::testing::StalledConversation stalled(100ms);
    ASSERT_TRUE(stalled.conv.BufferResponse("log", protocol::GetDeviceStatus{}));
    utils::FlagWatcher flags;
    // The flag must show a connection here, since a disconnected manager returns the same
    // ErrRequestTimeout and the full queue would go untested.
    flags.Set({utils::kServerConnected});
    // Made directly rather than through channels, whose managers send on the shared conversation
    // and not on the stalled one.
    auto manager = NewRequestManager(std::string(kChannel), stalled.conv, flags);
    auto json = protocol::Encode(Question("x"));
    r = manager->Request("x", json, 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRequestTimeout()));
    EXPECT_EQ(manager->Pending(), 0u);
  }
}

}  // namespace
}  // namespace q7::channel_manager

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::websocket::testing::InitTestLogging("q7_channel_manager_test");
  return RUN_ALL_TESTS();
}
