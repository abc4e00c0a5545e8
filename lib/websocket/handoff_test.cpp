#include "lib/websocket/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace q7::websocket {
namespace {

using namespace std::chrono_literals;

// Counts its live copies, so a test sees that an undelivered value was destroyed.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<std::atomic<int>> l) : value(v), live(std::move(l)) {
    ++*live;
  }
  Tracked(Tracked&& o) noexcept : value(o.value), live(o.live) { ++*live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --*live; }
  int value;
  std::shared_ptr<std::atomic<int>> live;
};

TEST(HandOffTest, HandOverWaitsForTheTakerAndIsWithdrawnWhenStopped) {
  auto live = std::make_shared<std::atomic<int>>(0);
  HandOff<Tracked> q(0);

  // Taken: Send returns only after Receive has the value.
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(q.Send(Tracked(1, live), {}));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  auto got = q.Receive({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  got.reset();

  // Not taken before the stop: Send fails, the value is gone and never received later.
  std::stop_source stop;
  std::jthread stopped_sender([&] { EXPECT_FALSE(q.Send(Tracked(2, live), stop.get_token())); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  stopped_sender.join();
  EXPECT_EQ(live->load(), 0);
  std::jthread next([&] { EXPECT_TRUE(q.Send(Tracked(3, live), {})); });
  auto last = q.Receive({});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value, 3);
}

TEST(HandOffTest, OneSlotTimesOutWhenFullAndReceiveEndsOnStop) {
  auto live = std::make_shared<std::atomic<int>>(0);
  HandOff<Tracked> q(1);
  EXPECT_TRUE(q.Send(Tracked(1, live), {}, 10ms));  // room: at once
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Send(Tracked(2, live), {}, 50ms));  // full for the whole limit
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(live->load(), 1);  // only the queued one is left
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(q.Send(Tracked(3, live), stopped.get_token()));  // full and stopped: at once
  EXPECT_EQ(q.Receive({})->value, 1);

  // A receiver waiting on an empty queue returns nothing once its token stops.
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(q.Receive(stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(live->load(), 0);
}

TEST(HandOffTest, ManySendersOneReceiverEachValueOnceInSenderOrder) {
  for (std::size_t capacity : {0u, 1u}) {
    HandOff<std::pair<int, int>> q(capacity);
    constexpr int kSenders = 4;
    constexpr int kEach = 2000;
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&q, s] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.Send({s, i}, {}));
      });
    }
    std::map<int, int> next;
    for (int n = 0; n < kSenders * kEach; ++n) {
      auto v = q.Receive({});
      ASSERT_TRUE(v);
      EXPECT_EQ(v->second, next[v->first]++) << "capacity " << capacity;
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach);
  }
}

}  // namespace
}  // namespace q7::websocket
