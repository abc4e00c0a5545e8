#include "lib/ipc/ephemeral_pool.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <set>

namespace q7::ipc {
namespace {

using namespace std::chrono_literals;

srp::Number GPow(const srp::Number& e) {
  const srp::Group& g = *srp::GetGroup(srp::kHandshakeGroup);
  srp::Number out;
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(out.get(), g.g.get(), e.get(), g.n.get(), ctx);
  BN_CTX_free(ctx);
  return out;
}

TEST(EphemeralPool, FillsHandsOutEachPairOnceAndRefills) {
  EphemeralPool pool(3);
  ASSERT_TRUE(pool.WaitFull(30s));
  EXPECT_EQ(pool.Ready(), 3u);
  std::set<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    auto e = pool.Take();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->power, GPow(e->secret));  // a pair of the handshake group
    EXPECT_LE(e->secret.BitLength(), 256);
    secrets.insert(e->secret.ToHex());
  }
  EXPECT_EQ(secrets.size(), 3u);
  ASSERT_TRUE(pool.WaitFull(30s));  // made again, never handed out twice
  auto again = pool.Take();
  ASSERT_TRUE(again);
  EXPECT_EQ(secrets.count(again->secret.ToHex()), 0u);
  const auto stats = pool.GetStats();
  EXPECT_EQ(stats.hits, 4u);
  EXPECT_GE(stats.made, 6u);
}

// The refill prefers the moments between handshakes, but one that stays open (a client that
// waits) does not keep the pool empty.
TEST(EphemeralPool, AHandshakeThatStaysOpenDoesNotStarveTheRefill) {
  EphemeralPool pool(2);
  ASSERT_TRUE(pool.WaitFull(30s));
  EphemeralPool::Busy open(&pool);
  ASSERT_TRUE(pool.Take());
  ASSERT_TRUE(pool.Take());
  EXPECT_TRUE(pool.WaitFull(30s));
}

TEST(EphemeralPool, AnEmptyPoolAnswersNoneAndCountsTheMiss) {
  EphemeralPool pool(0);  // makes nothing: every take finds it empty
  EXPECT_FALSE(pool.Take());
  EXPECT_FALSE(pool.Take());
  EXPECT_EQ(pool.GetStats().misses, 2u);
  EXPECT_EQ(pool.GetStats().hits, 0u);
}

// A refill that never ends (a pool far larger than it can fill) still stops at once: the
// thread finishes at most the pair it is making, and what was ready is dropped.
TEST(EphemeralPool, StopJoinsTheBusyRefillPromptly) {
  EphemeralPool pool(100000);
  while (pool.GetStats().made < 2) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  pool.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(pool.Ready(), 0u);
  EXPECT_FALSE(pool.Take());
  EXPECT_FALSE(pool.WaitFull(10ms));
  pool.Stop();  // again: nothing left to do
}

}  // namespace
}  // namespace q7::ipc
