// The session functions against a mock of the login manager (python3-dbusmock's logind
// template) on a private dbus-daemon that the fixture starts and ends by pid; the machine's
// own buses are never reached. What was asked of the login manager is read from the mock's
// call log.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/user/platform/platform.h"
#include "platform/linux/accounts.h"
#include "platform/linux/logind.h"

namespace q7::platform::linux_host {
namespace {

namespace fs = std::filesystem;

// A child process, ended by its pid when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (::posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/dbus-daemon", "/usr/bin/python3"}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    dir_ = fs::temp_directory_path() / ("q7_logind_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon",
                                          "--config-file=/usr/share/dbus-1/session.conf",
                                          "--nofork", "--address=" + address_},
                 std::vector<std::string>{});
    ASSERT_TRUE(bus_->Started());
    // The mock serves the login manager's name on the private bus only: the session bus
    // address it is given is the private one, and it inherits nothing else.
    mock_.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session",
                                           "--template", "logind", "--logfile",
                                           (dir_ / "calls.log").string()},
                  std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_,
                                           "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(mock_->Started());
    sessions_.emplace(address_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sessions_->List()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mock login manager never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    AddSession("2", 1000, "carol");
    AddSession("c3", 1000, "carol");
    AddSession("4", 1001, "dave");
    AddSession("5", 0, "root");
  }

  void TearDown() override {
    mock_.reset();
    bus_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void AddSession(const char* id, std::uint32_t uid, const char* user) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.DBus.Mock", "AddSession", &err, nullptr,
                                     "ssusb", id, "seat0", uid, user, 1);
    EXPECT_GE(r, 0) << (err.message ? err.message : "");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
  }

  // The ids every TerminateSession call named, in order.
  std::vector<std::string> Terminated() const {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("TerminateSession ");
      if (at == std::string::npos) continue;
      std::string arg = line.substr(at + 17);
      std::erase(arg, '"');
      out.push_back(arg);
    }
    return out;
  }

  fs::path dir_;
  std::string address_;
  std::optional<Child> bus_, mock_;
  std::optional<LogindSessions> sessions_;
};

TEST_F(LogindTest, ListsSessionsAndEndsOnlyTheRightOnes) {
  LinuxAccountsConfig config;
  config.root = dir_;
  fs::create_directories(dir_ / "etc");
  for (const char* f : {"passwd", "shadow"}) std::ofstream(dir_ / "etc" / f);
  std::ofstream(dir_ / "etc" / "group") << "sudo:x:27:\nusers:x:100:\n";
  LinuxAccounts accounts(config, *sessions_);

  auto listed = accounts.EnumSessions();
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& s : *listed) got.emplace_back(s.id, s.user);
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {0, ""}, {2, "carol"}, {4, "dave"}, {5, "root"}, {0x80000003U, "carol"}}));
  EXPECT_EQ(*accounts.QuerySessionUser(0x80000003U), "carol");
  EXPECT_EQ(accounts.QuerySessionUser(9).error().Code(), kErrorNotFound);

  user_platform::UserPlatform platform(accounts);
  ASSERT_TRUE(platform.Logout("Dave"));
  ASSERT_TRUE(platform.Logout("nobody"));  // no session: nothing to end, no failure
  EXPECT_EQ(Terminated(), std::vector<std::string>{"4"});

  ASSERT_TRUE(accounts.LogoffSession(0x80000003U));
  EXPECT_EQ(Terminated(), (std::vector<std::string>{"4", "c3"}));

  // A session of an account outside the managed range is never ended.
  auto st = accounts.LogoffSession(5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kErrorAccessDenied);
  EXPECT_EQ(accounts.LogoffSession(0).error().Code(), kErrorInvalidParameter);
  EXPECT_EQ(Terminated(), (std::vector<std::string>{"4", "c3"}));
}

TEST(LogindSessionNumbers, RoundTripAndRefuseOtherForms) {
  for (const char* id : {"1", "42", "c1", "c77"}) {
    auto n = SessionNumber(id);
    ASSERT_TRUE(n) << id;
    EXPECT_NE(*n, 0U);
    EXPECT_EQ(SessionIdOfNumber(*n), id);
  }
  for (const char* id : {"", "0", "c", "x1", "1a", "c2147483648", "99999999999"}) {
    EXPECT_FALSE(SessionNumber(id)) << id;
  }
}

TEST(LogindSessionsUnreachable, ABusThatIsNotThereIsAnError) {
  LogindSessions sessions("unix:path=/nonexistent/q7/bus");
  EXPECT_FALSE(sessions.List());
  EXPECT_FALSE(sessions.Terminate("1"));
}

}  // namespace
}  // namespace q7::platform::linux_host
