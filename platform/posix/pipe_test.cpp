#include "platform/pipe.h"

#include <gtest/gtest.h>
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
  struct stat st{};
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

}  // namespace
}  // namespace q7::platform
