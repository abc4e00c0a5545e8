// End to end, the agent's pipe under a hostile local client: the agent binary runs with the
// descriptor limit a systemd service gets by default (soft 1,024) while one client holds 1,000
// connections that say nothing and 100 that stop in the middle of the handshake. A person at
// the logon screen must still sign in at once, the agent must stay up with its pipe in place,
// it must stop within its grace period, and once the client lets go its threads and
// descriptors must be back where they were.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "lib/ipc/channel.h"
#include "tests/e2e/agent_fixture.h"

namespace q7::e2e {
namespace {

constexpr const char* kPassword = "correct horse battery";
constexpr int kIdleConnections = 1000;
constexpr int kStalledHandshakes = 100;

// The hostile client's connections; each is closed with the set.
class Connections {
 public:
  ~Connections() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // A connection to the pipe at `path`, or -1.
  int Open(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }
  std::size_t Size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// Sends `frame` with the pipe's delimiter.
bool SendFrame(int fd, std::string_view frame) {
  std::string bytes(frame);
  bytes += ipc::kFrameDelimiter;
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether a whole frame (its delimiter seen) arrives on `fd` by `deadline`.
bool ReadsAFrame(int fd, Clock::time_point deadline) {
  std::string got;
  while (got.find(ipc::kFrameDelimiter) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

class HostilePipeTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    AddLocalAccount("ada", false, true);
    Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
    WriteAll(Data("device_status"), "init");
  }

  // The agent with the soft descriptor limit of a systemd service; this process keeps its own.
  void StartAgentWithServiceLimits() {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit service = saved;
    service.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
    StartAgent();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The hostile client needs more than 1,024 descriptors itself.
    ASSERT_GE(saved.rlim_cur, rlim_t{kIdleConnections + kStalledHandshakes + 256});
  }

  fs::path Pipe() const { return root_.Path() / "pipe/velmq7ia-service"; }
  fs::path Proc() const { return fs::path("/proc") / std::to_string(agent_.id()); }
  std::size_t Threads() const {
    std::ifstream in(Proc() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
  }
  // The agent's descriptors, less those on the stores' database files: the database engine
  // keeps those as it sees fit (now and then a second one on the random store's file appears
  // during the attack and stays), which says nothing about what the pipe leaves behind.
  std::size_t Descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(Proc() / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(it->path(), link_ec);
      if (!link_ec && target.extension() == ".db") continue;
      ++n;
    }
    return n;
  }

  // 1,000 connections that say nothing, then 100 that start "auth" and stop once the agent
  // has answered the first message. Returns how many of the latter were answered.
  int Attack(Connections& hostile) {
    for (int i = 0; i < kIdleConnections; ++i) EXPECT_GE(hostile.Open(Pipe()), 0) << i;
    std::vector<int> stalled;
    for (int i = 0; i < kStalledHandshakes; ++i) {
      const int fd = hostile.Open(Pipe());
      EXPECT_GE(fd, 0) << i;
      if (fd < 0) continue;
      EXPECT_TRUE(SendFrame(fd, R"({"action":"auth","data":{"username":"ada"}})"));
      stalled.push_back(fd);
    }
    const auto deadline = Clock::now() + Wait(30s);
    int answered = 0;
    for (int fd : stalled) answered += ReadsAFrame(fd, deadline) ? 1 : 0;
    return answered;
  }
};

TEST_F(HostilePipeTest, AClientHoldingAThousandConnectionsLocksNobodyOutAndNothingStays) {
  StartAgentWithServiceLimits();
  ASSERT_TRUE(Eventually([&] {
    return Status() == "approved" && LogHas("Insert 'ada' into db done");
  })) << ServiceLog();
  ASSERT_EQ(SignIn("ada", kPassword).status, 0);

  // The idle state to come back to: a few connections at once, served and gone (the agent
  // keeps some connection threads waiting for the next client).
  {
    Connections warm;
    for (int i = 0; i < 6; ++i) {
      const int fd = warm.Open(Pipe());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendFrame(fd, R"({"action":"check_master_key","data":{}})"));
    }
    std::this_thread::sleep_for(500ms);
  }
  std::this_thread::sleep_for(1s);
  const std::size_t idle_threads = Threads(), idle_fds = Descriptors();
  ASSERT_GT(idle_threads, 0u);

  {
    Connections hostile;
    const int answered = Attack(hostile);
    EXPECT_EQ(answered, kStalledHandshakes)
        << "every stalled handshake got as far as its first reply";
    ASSERT_EQ(hostile.Size(), static_cast<std::size_t>(kIdleConnections + kStalledHandshakes));

    const auto start = Clock::now();
    const LogonRun run = SignIn("ada", kPassword);
    const auto took = Clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.replies, 5u);
    EXPECT_LT(took, Wait(2s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
    EXPECT_TRUE(agent_.running());
    EXPECT_TRUE(fs::exists(Pipe()));
    std::cout << "sign-in under attack "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; agent threads " << Threads() << " (idle " << idle_threads
              << "), descriptors " << Descriptors() << " (idle " << idle_fds << ")" << std::endl;
  }

  // The client let go: threads and descriptors return to the idle counts.
  EXPECT_TRUE(
      Eventually([&] { return Threads() <= idle_threads && Descriptors() <= idle_fds; }, 10s))
      << "threads " << Threads() << " (idle " << idle_threads << "), descriptors " << Descriptors()
      << " (idle " << idle_fds << ")";
  EXPECT_EQ(SignIn("ada", kPassword).status, 0);

  // And the stop, with the hostile connections held again, ends within the grace period.
  Connections again;
  (void)Attack(again);
  EXPECT_TRUE(agent_.running());
  auto [stop_took, code] = StopAgent();
  std::cout << "stop with the connections held " << stop_took.count() << " ms" << std::endl;
  EXPECT_LT(stop_took, 5s);
  EXPECT_EQ(code, 0);
  const std::string log = ServiceLog();
  EXPECT_EQ(log.find("stopping service timeout"), std::string::npos);
  EXPECT_EQ(log.find("create ipc server failed"), std::string::npos);
}

}  // namespace
}  // namespace q7::e2e
