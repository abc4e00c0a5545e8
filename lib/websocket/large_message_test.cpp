// One large message through the conversation (decoding, routing, the logged copy) in a process
// of its own, so the process's peak resident memory (VmHWM) shows what the message cost. The
// handler only looks at the data's size. The fake connection hands over the one copy a real
// connection's reader makes; the real reader's receive buffer is not part of this figure.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "lib/websocket/conversation.h"
#include "tests/support/websocket.h"

namespace q7::websocket {
namespace {

using namespace std::chrono_literals;

std::filesystem::path g_root;

// The process's peak resident memory in bytes.
std::size_t PeakResident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct SizeOnly : MessageHandlerInterface {
  void Handle(std::string_view data) override { (void)sizes.Send(data.size()); }
  Chan<std::size_t> sizes{4};
};

TEST(LargeMessageTest, PeakMemoryForA32MiBMessageStaysNearThreeTimesItsSize) {
  auto handler = std::make_shared<SizeOnly>();
  auto route = NewMessageRoute();
  route.AddRoute("notifyDevice", handler);
  conversation conv;
  auto conn = std::make_shared<testing::FakeConn>();
  conv.Reset();
  conv.SetConn(conn);
  conv.SetRouteMap(std::move(route));
  std::jthread runner([&] { conv.Run(); });

  // Everything above is running; a small message first, so the first-use costs are paid.
  conn->Push(FrameType::kText, R"({"channel":"notifyDevice","data":{"action":"warm"}})");
  ASSERT_TRUE(handler->sizes.Receive({}, 10s));

  constexpr std::size_t kSize = 32u << 20;
  const std::size_t before = PeakResident();
  std::string frame = R"({"channel":"notifyDevice","data":{"action":")";
  frame.reserve(kSize + 64);
  frame.append(kSize - frame.size() - 3, 'x');
  frame += R"("}})";
  conn->Push(FrameType::kText, std::move(frame));
  auto got = handler->sizes.Receive({}, 60s);
  ASSERT_TRUE(got);
  const std::size_t peak = PeakResident();
  const double ratio = static_cast<double>(peak - before) / static_cast<double>(kSize);
  std::cout << "[large message] 32 MiB message: peak resident memory grew by "
            << ((peak - before) >> 20) << " MiB (" << ratio << "x the message)\n";
  // The message itself, the parser's index of it and the logged excerpt; no copy for the log.
  EXPECT_LT(ratio, 3.0);
  EXPECT_LT(testing::ReadLog(g_root).size(), 1u << 20) << "the message was logged whole";

  (void)conv.Close();
}

}  // namespace
}  // namespace q7::websocket

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::websocket::g_root = q7::websocket::testing::InitTestLogging("q7_large_message_test");
  return RUN_ALL_TESTS();
}
