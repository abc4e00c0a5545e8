// The session functions against a mock of the login manager (python3-dbusmock's logind
// template) on a private dbus-daemon that the fixture starts and ends by pid; the machine's
// own buses are never reached. What was asked of the login manager is read from the mock's
// call log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <tuple>

#include "lib/user/platform/platform.h"
#include "platform/linux/accounts.h"
#include "platform/linux/logind.h"
#include "tests/support/mock_logind.h"

namespace q7::platform::linux_host {
namespace {

namespace fs = std::filesystem;

// Starts the mock login manager for each test and fills it with four sessions. A machine without
// the needed programs skips the test instead of failing it.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    dir_ = fs::temp_directory_path() / ("q7_logind_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logind_.emplace(dir_);
    const std::string started = logind_->Start(std::chrono::seconds(30));
    ASSERT_TRUE(started.empty()) << started;
    // Made after the start, since it needs the address of the running private bus.
    sessions_.emplace(logind_->Address());
    // Both id forms appear, carol has two sessions, and root's uid 0 lies outside the managed
    // range, for the refusal checked later.
    for (const auto& [id, uid, user] :
         {std::tuple{"2", 1000U, "carol"}, std::tuple{"c3", 1000U, "carol"},
          std::tuple{"4", 1001U, "dave"}, std::tuple{"5", 0U, "root"}}) {
      ASSERT_EQ(logind_->AddSession(id, uid, user), "") << id;
    }
  }

  // Also runs after a skipped SetUp, when the path is empty and the optionals hold nothing. The
  // mock is ended before the folder it was given is removed.
  void TearDown() override {
    sessions_.reset();
    logind_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::vector<std::string> Terminated() const { return logind_->Terminated(); }

  fs::path dir_;
  std::optional<q7::testing::MockLogind> logind_;
  std::optional<LogindSessions> sessions_;
};

// Follows the sessions from listing to ending, both by user name and by number. The mock's log
// keeps growing, so each check of it repeats the earlier entries and shows that nothing else was
// ended.
TEST_F(LogindTest, ListsSessionsAndEndsOnlyTheRightOnes) {
  LinuxAccountsConfig config;
  config.root = dir_;
  fs::create_directories(dir_ / "etc");
  // Creates empty files: no account is known here, so the user names expected below can only come
  // from the login manager.
  for (const char* f : {"passwd", "shadow"}) std::ofstream(dir_ / "etc" / f);
  std::ofstream(dir_ / "etc" / "group") << "sudo:x:27:\nusers:x:100:\n";
  LinuxAccounts accounts(config, *sessions_);

  auto listed = accounts.EnumSessions();
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& s : *listed) got.emplace_back(s.id, s.user);
  // The services session 0 has to come first and stays out of the sort; the order of the others is
  // not checked. As an unsigned number 0x80000003 sorts last.
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {0, ""}, {2, "carol"}, {4, "dave"}, {5, "root"}, {0x80000003U, "carol"}}));
  EXPECT_EQ(*accounts.QuerySessionUser(0x80000003U), "carol");
  EXPECT_EQ(accounts.QuerySessionUser(9).error().Code(), kErrorNotFound);

  user_platform::UserPlatform platform(accounts);
  // "Dave" has to match the session of "dave", and carol's sessions must stay.
  ASSERT_TRUE(platform.Logout("Dave"));
  ASSERT_TRUE(platform.Logout("nobody"));  // no session: nothing to end, no failure
  EXPECT_EQ(Terminated(), std::vector<std::string>{"4"});

  // The number has to turn back into "c3" before the login manager is asked.
  ASSERT_TRUE(accounts.LogoffSession(0x80000003U));
  EXPECT_EQ(Terminated(), (std::vector<std::string>{"4", "c3"}));

  // A session of an account outside the managed range is never ended.
  auto st = accounts.LogoffSession(5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kErrorAccessDenied);
  EXPECT_EQ(accounts.LogoffSession(0).error().Code(), kErrorInvalidParameter);
  // The log is unchanged, so both refusals came without a request to end a session.
  EXPECT_EQ(Terminated(), (std::vector<std::string>{"4", "c3"}));
}

TEST(LogindSessionNumbers, RoundTripAndRefuseOtherForms) {
  for (const char* id : {"1", "42", "c1", "c77"}) {
    auto n = SessionNumber(id);
    ASSERT_TRUE(n) << id;
    EXPECT_NE(*n, 0U);
    EXPECT_EQ(SessionIdOfNumber(*n), id);
  }
  // The last two test the limits: 2147483648 already needs the top bit that marks "c" ids, and
  // 99999999999 does not fit in 32 bits.
  for (const char* id : {"", "0", "c", "x1", "1a", "c2147483648", "99999999999"}) {
    EXPECT_FALSE(SessionNumber(id)) << id;
  }
}

// Uses no fixture, so it runs without the mock; the failed connection must come back as an error
// from both calls, not as an empty list.
TEST(LogindSessionsUnreachable, ABusThatIsNotThereIsAnError) {
  LogindSessions sessions("unix:path=/nonexistent/q7/bus");
  EXPECT_FALSE(sessions.List());
  EXPECT_FALSE(sessions.Terminate("1"));
}

}  // namespace
}  // namespace q7::platform::linux_host
