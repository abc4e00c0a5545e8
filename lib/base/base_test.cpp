/*
 * Pins down the behaviour that callers of the base helpers rely on: error identity and causes,
 * results, cancellation, waiting, channels, text conversions, wiping and objects that outlive
 * their scope. Tests with threads use short sleeps to let the other side reach its blocking call.
 * Their std::jthread objects join on destruction, so whatever a thread captures by reference has
 * to be declared before it.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/no_destructor.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;

// Compared by identity, so a test has to use this object, a copy of it or an error wrapping it.
const Error kFixed("file lock is locked");

TEST(Error, IdentityFollowsCopiesAndCausesNotText) {
  Error copy = kFixed;
  EXPECT_TRUE(Is(copy, kFixed));
  EXPECT_FALSE(Is(Error("file lock is locked"), kFixed)) << "same text is not the same error";

  // The sentinel is passed twice: first as the cause that Is follows, then as an argument for the
  // text.
  Error wrapped = Wrapf(kFixed, "lock DBCritical, {}", kFixed);
  Error twice = Wrapf(wrapped, "failed to init verifierDb ({})", wrapped);
  EXPECT_EQ(twice.Message(), "failed to init verifierDb (lock DBCritical, file lock is locked)");
  EXPECT_TRUE(Is(twice, kFixed));
  EXPECT_TRUE(Is(twice, wrapped));
  // The search runs from a wrapper down to its causes, so the sentinel does not match what wraps
  // it.
  EXPECT_FALSE(Is(kFixed, twice));
  ASSERT_NE(twice.Cause(), nullptr);
  // Cause gives the next error down, here the "lock DBCritical" one, not the innermost.
  EXPECT_EQ(twice.Cause()->Message(), wrapped.Message());
}

TEST(Error, CodesAreFoundThroughTheChain) {
  // Only the inner error carries the code, so finding it on the outer one proves the chain is
  // searched.
  Error sys("user not found", 2221);
  Error outer = Wrapf(sys, "get user: {}", sys);
  EXPECT_TRUE(outer.HasCode(2221));
  EXPECT_FALSE(outer.HasCode(2224));
  EXPECT_EQ(fmt::format("{}", outer), "get user: user not found");
}

// Both returns convert to Result implicitly: 8 becomes the value 4, 3 leaves a remainder and
// becomes an error.
Result<int> Half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = Half(8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "3 is odd");
  // An Error converts to a failed Status, while empty braces mean success.
  Status s = kFixed;
  EXPECT_FALSE(s);
  Status fine = {};
  EXPECT_TRUE(fine);
}

TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  child.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());

  // Created while root is still live, so it can become cancelled only through root's own Cancel
  // below.
  Context other = root.WithCancel();
  root.Cancel();
  EXPECT_TRUE(other.Cancelled());
  EXPECT_TRUE(root.WithCancel().Cancelled()) << "a child of a cancelled context starts cancelled";
}

TEST(Context, SleepWakesOnCancel) {
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // False means the sleep was cut short, true that it ran its full time. If the wake-up were lost,
  // the test would hang for an hour.
  EXPECT_FALSE(SleepFor(ctx.Token(), 1h));
  EXPECT_TRUE(SleepFor(Context().Token(), 1ms));
}

TEST(WaitGroup, WaitsForEveryThreadAndBoundedWaitTimesOut) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts; an Add inside the thread could come after Wait had already
    // seen zero and returned.
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);

  wg.Add();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  // With the count back at zero, even a wait of no length succeeds.
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  // Capacity 0 means no buffer: Send succeeds only when a receiver takes the value.
  Chan<int> ch(0);
  EXPECT_FALSE(ch.Send(1, {}, 10ms)) << "nobody received";
  EXPECT_FALSE(ch.TryReceive()) << "a withdrawn value must not be seen later";

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // Leaves the sender time to run, so that a Send returning too early would have set the flag by
  // now.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "hand-over returns only once taken";
  EXPECT_EQ(ch.Receive(), 7);
}

TEST(Chan, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.Send(3, {}, 5ms));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  // Also shows that the 3 which timed out was not queued after all.
  EXPECT_FALSE(ch.Receive({}, 5ms));
}

TEST(Chan, CloseDrainsThenEndsAndCancelStopsWaiters) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ch.Close();
  // Closing refuses new values at once, yet the one already buffered can still be received.
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_FALSE(ch.Receive());

  Chan<int> idle(0);
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  // No timeout is given, so the cancel is what ends this wait.
  EXPECT_FALSE(idle.Receive(ctx.Token()));
}

// The one-signal pattern of a waiting request: the receiver frees the channel as soon as the
// value arrives, while the sender may still be waking it or (a hand-over) returning through
// the channel's lock. Under the sanitizers a sender that touched the freed channel fails here.
TEST(Chan, ReceiverMayFreeTheChannelAtOnce) {
  // Covers both the direct hand-over and the buffered path, repeated so that the two threads meet
  // at varying moments.
  for (const std::size_t capacity : {0u, 1u}) {
    for (int i = 0; i < 300; ++i) {
      auto ch = std::make_unique<Chan<int>>(capacity);
      Chan<int>* raw = ch.get();
      // The sender gets a raw pointer because this thread changes ch itself in the reset below.
      std::jthread sender([raw] { EXPECT_TRUE(raw->Send(1)); });
      EXPECT_EQ(ch->Receive(), 1) << "capacity " << capacity;
      // May run while the sender is still inside Send, as the join comes only at the end of the
      // iteration.
      ch.reset();
    }
  }
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(0);
  constexpr int kPer = 500;
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(i));
      });
    }
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        // Three consumers take 500 values each, exactly what the producers send, so the threads
        // end without a Close.
        for (int i = 0; i < kPer; ++i) sum += *ch.Receive();
      });
    }
  }
  // The inner scope has joined the threads, so the sum is final: 3 * 500 * 501 / 2 = 375750.
  EXPECT_EQ(sum, 3L * kPer * (kPer + 1) / 2);
}

TEST(Bytes, HexRoundTripsAndRejectsMalformedText) {
  const Bytes raw = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(raw), "000fa0ff");
  EXPECT_EQ(HexDecode("000FA0ff"), raw);
  EXPECT_EQ(HexDecode(""), Bytes{});
  // An odd length, characters that are not hex digits, a leading space and a "0x" prefix are all
  // refused.
  for (std::string_view bad : {"0", "0g", "zz", " 00", "0x00"}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
}

TEST(Bytes, UuidTextIsGroupedLowerCaseHex) {
  const std::array<std::uint8_t, 16> id = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                           0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
  // Bytes appear in array order, grouped 4-2-2-2-6, with none of the leading fields swapped.
  EXPECT_EQ(FormatUuid(id), "12345678-9abc-def0-0011-2233445566ff");
}

TEST(Bytes, AsciiFoldLeavesOtherBytesAlone) {
  EXPECT_TRUE(EqualFoldAscii("Channel", "cHANNEL"));
  EXPECT_FALSE(EqualFoldAscii("channel", "channels"));
  // The second bytes differ by 0x20, just as ASCII cases do, so a fold that ignored that bit
  // everywhere would wrongly match them.
  EXPECT_FALSE(EqualFoldAscii("\xc3\x89", "\xc3\xa9")) << "only ASCII letters fold";
  EXPECT_EQ(AsciiLower("AbC-\xc3\x89"), "abc-\xc3\x89");
}

TEST(Bytes, DecimalTextIsOneSignThenDigitsOnly) {
  // An empty want means the text is refused. The last rows test the ends of the range: one above
  // the maximum must fail rather than wrap, and the minimum must parse although its magnitude does
  // not fit a positive long long.
  const struct {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-0042", -42},
      {"0", 0},
      {"+-42", {}},
      {"-+42", {}},
      {"--42", {}},
      {"++42", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {" 42", {}},
      {"42 ", {}},
      {"4_2", {}},
      {"0x2A", {}},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << '"' << c.text << '"';
}

TEST(Bytes, SecureZeroClearsTheWholeAllocation) {
  std::string secret(64, 's');
  // Shrinking keeps the capacity, so a wipe of only size() bytes would leave 's' characters
  // behind.
  secret.resize(8);  // the earlier, longer content still sits past the size
  const char* p = secret.data();
  const std::size_t cap = secret.capacity();
  SecureZero(secret);
  EXPECT_TRUE(secret.empty());
  // The loop below reads through the old pointer, which is meaningful only if the string did not
  // reallocate.
  ASSERT_EQ(secret.data(), p) << "the buffer stays where it was";
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], '\0') << "byte " << i;

  Bytes key(32, 0xab);
  const std::uint8_t* k = key.data();
  SecureZero(key);
  EXPECT_TRUE(key.empty());
  for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(k[i], 0) << "byte " << i;
}

// What a process object holds must still be usable once its owner's scope has ended (at exit,
// from other static destructors): the object is built from its arguments and never destroyed.
TEST(NoDestructor, BuildsFromItsArgumentsAndNeverDestroys) {
  // The counter lives outside the probe, so it can still be read after the probe's scope has
  // ended.
  struct Probe {
    Probe(int v, std::atomic<int>* d) : value(v), destroyed(d) {}
    ~Probe() { destroyed->fetch_add(1); }
    int value;
    std::atomic<int>* destroyed;
  };
  std::atomic<int> destroyed{0};
  {
    NoDestructor<Probe> probe(7, &destroyed);
    EXPECT_EQ(probe->value, 7);
    EXPECT_EQ((*probe).value, 7);
    EXPECT_EQ(probe.get(), &*probe);
  }
  // A wrapper that ran the destructor at the closing brace would give 1 here.
  EXPECT_EQ(destroyed.load(), 0);
}

}  // namespace
}  // namespace q7
