#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "lib/base/bytes.h"
#include "platform/host.h"
#include "platform/testing/temp_host_root.h"

namespace q7::platform {
namespace {

std::string ReadSome(PipeConnection& c) {
  std::uint8_t buf[256];
  auto n = c.Read(buf);
  EXPECT_TRUE(n) << n.error().Message();
  return n ? std::string(reinterpret_cast<char*>(buf), *n) : std::string();
}

class PipeTest : public ::testing::Test {
 protected:
  testing::TempHostRoot host_{"pipe"};
  const std::filesystem::path& root_ = host_.Path();
};

TEST_F(PipeTest, ServesOwnerOnlyDuplexStreams) {
  auto listener = ListenPipe(R"(\\.\pipe\velmq7ia-service)");
  ASSERT_TRUE(listener) << listener.error().Message();
  const auto path = root_ / "pipe" / "velmq7ia-service";
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = DialPipe("velmq7ia-service");
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*client)->Write(AsBytes("ping")));
  EXPECT_EQ(ReadSome(**server), "ping");
  ASSERT_TRUE((*server)->Write(AsBytes("pong")));
  EXPECT_EQ(ReadSome(**client), "pong");

  // The peer's close is end of stream, not an error.
  ASSERT_TRUE((*client)->Close());
  EXPECT_EQ(ReadSome(**server), "");

  ASSERT_TRUE((*listener)->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(DialPipe("velmq7ia-service"));
}

TEST_F(PipeTest, OneLiveListenerPerName) {
  auto first = ListenPipe("svc");
  ASSERT_TRUE(first);
  auto second = ListenPipe("svc");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrPipeBusy())) << second.error().Message();
  // The refused attempt did not disturb the owner.
  EXPECT_TRUE(DialPipe("svc"));

  ASSERT_TRUE((*first)->Close());
  auto third = ListenPipe("svc");
  ASSERT_TRUE(third) << third.error().Message();
  // Closing (or destroying) the old listener does not remove its successor's name.
  first->reset();
  EXPECT_TRUE(DialPipe("svc"));
}

TEST_F(PipeTest, ReplacesStaleEndpointButNotOtherFiles) {
  std::filesystem::create_directories(root_ / "pipe");
  // A crashed owner leaves a bound socket file that nobody answers on.
  const auto stale = root_ / "pipe" / "svc";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto listener = ListenPipe("svc");
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_TRUE(DialPipe("svc"));

  std::ofstream(root_ / "pipe" / "notes") << "keep me";
  EXPECT_FALSE(ListenPipe("notes"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "pipe" / "notes"));
}

TEST_F(PipeTest, RejectsNamesOutsideThePipeFolder) {
  for (std::string_view bad : {"", "..", ".", "a/b", "../x", R"(\\.\pipe\)", R"(a\b)"}) {
    EXPECT_FALSE(PipePath(bad)) << bad;
    EXPECT_FALSE(ListenPipe(bad)) << bad;
  }
}

TEST_F(PipeTest, AcceptStopsOnTokenAndOnClose) {
  auto listener = ListenPipe("svc");
  ASSERT_TRUE(listener);
  PipeListener& l = **listener;

  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return l.Accept(stop.get_token()); });
  stop.request_stop();
  auto stopped = pending.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrPipeClosed()));

  // A stop of one Accept leaves the listener usable for the next.
  auto client = DialPipe("svc");
  ASSERT_TRUE(client);
  EXPECT_TRUE(l.Accept());

  auto waiting = std::async(std::launch::async, [&] { return l.Accept(); });
  ASSERT_TRUE(l.Close());
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrPipeClosed()));
  EXPECT_TRUE(l.Close());  // idempotent
}

TEST_F(PipeTest, CloseFromAnotherThreadWakesBlockedRead) {
  auto listener = ListenPipe("svc");
  ASSERT_TRUE(listener);
  auto client = DialPipe("svc");
  ASSERT_TRUE(client);
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server);
  PipeConnection& conn = **server;
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    return conn.Read(buf);
  });
  ASSERT_TRUE(conn.Close());
  auto got = reader.get();
  EXPECT_TRUE(!got || *got == 0);
  EXPECT_FALSE((*server)->Write(AsBytes("late")));
}

// A read waits for the peer only until its deadline; the deadline can be moved or lifted, and
// data that arrives in time is read.
TEST_F(PipeTest, ReadsFailWithATimeoutPastTheirDeadline) {
  using namespace std::chrono_literals;
  auto listener = ListenPipe("svc");
  ASSERT_TRUE(listener);
  auto client = DialPipe("svc");
  ASSERT_TRUE(client);
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server);
  PipeConnection& conn = **server;

  std::uint8_t buf[16];
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto silent = conn.Read(buf);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(ErrPipeTimeout()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  ASSERT_TRUE((*client)->Write(AsBytes("hi")));
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(ReadSome(conn), "hi");

  conn.SetReadDeadline(std::chrono::steady_clock::time_point::max());
  auto later = std::async(std::launch::async, [&] { return ReadSome(conn); });
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE((*client)->Write(AsBytes("late")));
  EXPECT_EQ(later.get(), "late");
}

// Out of descriptors, Accept reports the exhaustion as such and keeps the listener and its
// name: the waiting client is accepted once a descriptor is free.
TEST_F(PipeTest, AcceptOutOfDescriptorsKeepsTheListenerAndItsName) {
  auto listener = ListenPipe("svc");
  ASSERT_TRUE(listener);
  auto client = DialPipe("svc");
  ASSERT_TRUE(client);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto refused = (*listener)->Accept();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPipeExhausted())) << refused.error().Message();

  EXPECT_TRUE(std::filesystem::exists(root_ / "pipe" / "svc"));
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  ASSERT_TRUE((*client)->Write(AsBytes("ok")));
  EXPECT_EQ(ReadSome(**accepted), "ok");
}

// Whoever may write in the pipe folder may replace the endpoint: a folder that others may
// write to, or that another account owns, is refused; a missing one is made owner-writable.
TEST_F(PipeTest, RefusesAPipeFolderOthersControl) {
  const auto dir = root_ / "pipe";
  {
    auto made = ListenPipe("svc");
    ASSERT_TRUE(made) << made.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);
  }
  for (mode_t mode : {0777, 0775, 0757, 01777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto refused = ListenPipe("svc");
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_NE(refused.error().Message().find("writable by others"), std::string::npos)
        << refused.error().Message();
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto refused = ListenPipe("svc");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("owned by someone else"), std::string::npos)
        << refused.error().Message();
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }
  // A symbolic link in place of the folder is not followed.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(root_ / "elsewhere");
  std::filesystem::create_directory_symlink(root_ / "elsewhere", dir);
  EXPECT_FALSE(ListenPipe("svc"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "elsewhere"));
  std::filesystem::remove(dir);
  EXPECT_TRUE(ListenPipe("svc"));
}

}  // namespace
}  // namespace q7::platform
