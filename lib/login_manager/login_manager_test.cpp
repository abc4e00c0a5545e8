/*
 * Checks the login manager from outside, through the queries it puts on a test connection and the
 * results its callers get. Questions run on their own threads through Ask, while the test body
 * plays the server by reading what was sent and calling Done. The cases cover a shared answer, a
 * refusal, an unanswered question and failures before or during sending. Most use one static
 * manager, so each must end with no request pending.
 */
#include "lib/login_manager/login_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "lib/base/no_destructor.h"
#include "lib/protocol/protocol.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "tests/support/websocket_session.h"

namespace q7::login_manager {
namespace {

using namespace std::chrono_literals;
using user::context::UserCtx;
using websocket::testing::LiveSession;

// The manager of these tests, on the program's conversation and flags (those LiveSession drives).
ILoginManager& LoginManager() {
  static NoDestructor<std::unique_ptr<ILoginManager>> logins(
      NewLoginManager(websocket::Conversation(), utils::Flags()));
  return **logins;
}

std::future<Result<UserCtx>> Ask(std::string name, std::chrono::milliseconds limit = 10s) {
  // The lambda copies its captures, so the name outlives this call while the other thread runs.
  return std::async(std::launch::async, [=] { return LoginManager().Request(name, limit); });
}

UserCtx Named(const char* name) {
  UserCtx u;
  u.UserID = "id-1";
  u.Username = name;
  u.UserStatus = "Active";
  return u;
}

TEST(LoginManagerTest, AnswerForTheNameInAnyCaseReleasesEveryWaiter) {
  LiveSession session;
  auto a = Ask("Alice");
  auto b = Ask("ALICE");
  auto bob = Ask("bob");
  std::vector<std::string> sent;
  // The three threads may send in any order, so the expected text is searched for among all three
  // messages.
  for (int i = 0; i < 3; ++i) sent.push_back(session.NextSent());
  EXPECT_NE(
      std::find(
          sent.begin(), sent.end(),
          R"({"channel":"user","data":{"users":[{"id":"Alice","version":0}],"idType":"Username"}})"),
      sent.end());
  while (LoginManager().Pending() < 3) std::this_thread::yield();

  LoginManager().Done(Named("alice"), false);
  // Reaches the waiter on "bob" with the forbidden mark, so that caller gets an error instead of a
  // record.
  LoginManager().Done(Named("Bob"), true);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, Named("alice"));
  }
  auto r = bob.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUserForbidden()));
  EXPECT_EQ(LoginManager().Pending(), 0u);
  EXPECT_EQ(session.conn->closes.load(), 0);
}

TEST(LoginManagerTest, UnansweredQuestionTimesOutAndClosesTheConnection) {
  LiveSession session;
  auto r = LoginManager().Request("carol", 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
  // Checks for at least one close, without fixing the exact number.
  EXPECT_GE(session.conn->closes.load(), 1);
  EXPECT_EQ(LoginManager().Pending(), 0u);
  LoginManager().Done(Named("carol"), false);  // late: dropped
}

TEST(LoginManagerTest, RefusalsBeforeAskingLeaveTheConnectionAlone) {
  {
    LiveSession session;
    // With the flag cleared, Request returns before it lists or sends anything, so the 10 s limit
    // never starts.
    utils::Flags().Unset({utils::kServerConnected});
    auto r = LoginManager().Request("dave", 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
    EXPECT_FALSE(session.conn->written.TryReceive());
    EXPECT_EQ(session.conn->closes.load(), 0);
  }
  {
    // The outgoing queue stays full.
    websocket::testing::StalledConversation stalled(100ms);
    ASSERT_TRUE(stalled.conv.BufferResponse("log", protocol::GetDeviceStatus{}));
    utils::FlagWatcher flags;
    // Lets Request past its connection check, so the timeout error comes from the full queue; that
    // path withdraws the record but does not close the connection.
    flags.Set({utils::kServerConnected});
    auto logins = NewLoginManager(stalled.conv, flags);
    auto r = logins->Request("dave", 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrLoginRequestTimeout()));
    EXPECT_EQ(logins->Pending(), 0u);
    EXPECT_EQ(stalled.conn->closes.load(), 0);
  }
  {
    LiveSession session;
    // The byte 0xff never occurs in valid UTF-8. The send fails with something other than a
    // timeout, which Request reports as ErrInternal after withdrawing its record.
    auto r = LoginManager().Request("\xff", 10s);  // not encodable
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInternal()));
    EXPECT_EQ(LoginManager().Pending(), 0u);
  }
}

}  // namespace
}  // namespace q7::login_manager

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::websocket::testing::InitTestLogging("q7_login_manager_test");
  return RUN_ALL_TESTS();
}
