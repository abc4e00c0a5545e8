/*
 * Exercises Protector and the page pool behind it through their public calls. Expected text forms
 * are written out as literals, and wipes are checked by reading the page again through a pointer
 * or view kept from before. The tests share one pool and one master key per process: their
 * Protectors give the pages back at the end of each test, which the pool test relies on when it
 * expects ten free pages at its start, and no test here stores a master key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto/protector.h"
#include "platform/pages.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace q7::crypto {
namespace {

// Counts 0, 1, 2 and so on, starting again at 0 after 255, so long secrets repeat the pattern. The
// first byte is 0.
std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

std::vector<std::uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// Also true for an empty span, so a check with it means something only when the length is known.
bool AllZero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Protector, SetCopiesTheSecretAndWipesTheCallersBytes) {
  Protector p;
  EXPECT_TRUE(p.IsEmpty());
  std::vector<std::uint8_t> none;
  auto st = p.Set(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());

  auto secret = Bytes(32);
  ASSERT_TRUE(p.Set(secret));
  EXPECT_TRUE(AllZero(secret)) << "the caller's copy is wiped";
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_TRUE(std::ranges::equal(p.Raw(), Bytes(32)));

  auto other = Text("second");
  ASSERT_TRUE(p.Set(other));
  EXPECT_EQ(std::string(p.Raw().begin(), p.Raw().end()), "second") << "a Protector is reusable";

  DestroyProtector(p);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.Raw().empty());
}

TEST(Protector, RefusesSecretsLongerThanThePageLayout) {
  if (platform::PageSize() == 4096) {
    EXPECT_EQ(MaxSecretSize(), 768u);
  }
  Protector p;
  // The longest secret must leave room for its forms: with 4096-byte pages the Base64 form ends on
  // the page's last byte.
  auto fits = Bytes(MaxSecretSize());
  ASSERT_TRUE(p.Set(fits));
  auto b64 = p.NewBase64String();
  ASSERT_TRUE(b64);
  auto hex = p.NewHexString();
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 2 * MaxSecretSize());

  auto too_long = Bytes(MaxSecretSize() + 1);
  auto st = p.Set(too_long);
  ASSERT_FALSE(st);
  EXPECT_EQ(p.Raw().size(), MaxSecretSize()) << "a refused secret leaves the old one in place";
  EXPECT_FALSE(AllZero(too_long)) << "a refused secret stays with its caller";
}

TEST(Protector, TextFormsAreProducedOnceAndCounted) {
  // Lengths 1, 2 and 3 cover both kinds of Base64 padding and none; 32 bytes cover full groups
  // followed by a two-byte tail.
  struct Case {
    std::vector<std::uint8_t> secret;
    std::string hex, b64;
  } cases[] = {
      {Text("f"), "66", "Zg=="},
      {Text("fo"), "666f", "Zm8="},
      {Text("foo"), "666f6f", "Zm9v"},
      {Bytes(32), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
  };
  for (auto& c : cases) {
    // Copied before Set, which zeroes c.secret; the second half of the loop builds its secret from
    // this copy.
    const std::string raw(c.secret.begin(), c.secret.end());
    Protector p;
    ASSERT_TRUE(p.Set(c.secret));
    EXPECT_EQ(*p.NewString(), raw);
    EXPECT_EQ(*p.NewHexString(), c.hex);
    EXPECT_EQ(*p.NewBase64String(), c.b64);
    EXPECT_EQ(*p.NewRandomKeyString(), c.b64) << "the same form, not a new one";
    EXPECT_EQ(p.Ref(), 3u);
    p.Destroy();
    EXPECT_EQ(p.Ref(), 0u);

    // The Base64 form written by Set is the one NewBase64String would make, counted once,
    // and wiped like it.
    auto again = std::vector<std::uint8_t>(raw.begin(), raw.end());
    Protector q;
    ASSERT_TRUE(q.Set(again, WithForm::kBase64));
    EXPECT_EQ(q.Ref(), 1u);
    auto b64 = q.NewBase64String();
    ASSERT_TRUE(b64);
    EXPECT_EQ(*b64, c.b64);
    EXPECT_EQ(q.Ref(), 1u);
    EXPECT_EQ(*q.NewHexString(), c.hex);
    EXPECT_EQ(q.Ref(), 2u);
    q.DestroyBase64String();
    EXPECT_EQ(q.Ref(), 1u);
    // The wiped view can still be read because q keeps its page until it is destroyed or set
    // again.
    EXPECT_TRUE(AllZero({reinterpret_cast<const std::uint8_t*>(b64->data()), b64->size()}));
    q.DestroyHexString();
    EXPECT_EQ(q.Ref(), 0u);
  }

  auto k96 = Bytes(96);
  Protector p;
  ASSERT_TRUE(p.Set(k96));
  // 96 bytes are 32 full groups of three, so 128 characters without padding.
  EXPECT_EQ(p.NewBase64String()->size(), 128u);
  auto first = p.NewHexString();
  auto second = p.NewHexString();
  EXPECT_EQ(first->data(), second->data());
  EXPECT_EQ(p.Ref(), 2u);
  p.DestroyString();  // never produced: nothing changes
  EXPECT_EQ(p.Ref(), 2u);
  const char* hex_at = first->data();
  p.DestroyHexString();
  EXPECT_EQ(p.Ref(), 1u);
  EXPECT_TRUE(AllZero({reinterpret_cast<const std::uint8_t*>(hex_at), 192}))
      << "a wiped form is zeroed";
  p.DestroyRandomKeyString();
  EXPECT_EQ(p.Ref(), 0u);
}

TEST(Protector, EmptyProtectorRefusesAccessAndForms) {
  Protector p;
  for (Status st : {p.AllowAccess(), p.DenyAccess()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "credential is empty");
  }
  EXPECT_FALSE(p.NewHexString());
  EXPECT_FALSE(p.NewBase64String());
  p.DestroyHexString();
  EXPECT_TRUE(MasterKey().IsEmpty());
}

TEST(ProtectorDeathTest, TheSecretsPageIsReadOnly) {
  // This style runs the program afresh for the child, so the child does not inherit the state of
  // other threads from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message goes out just before the forbidden write. A failed Set aborts before it, so the
  // expected text is missing, and a write that succeeds leads to exit(0), which EXPECT_DEATH does
  // not accept as a death. Only a crash at the write passes.
  auto write_into = [](bool with_forms, WithForm at_set = WithForm::kNone) {
    Protector p;
    auto k = Bytes(32);
    if (!p.Set(k, at_set)) std::abort();
    if (with_forms) {
      (void)p.NewHexString();
      (void)p.NewBase64String();
      p.Destroy();  // the last wipe makes the page read-only again
    }
    std::fputs("writing into the page\n", stderr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The crash is what this child is for: a sanitizer's report of it goes to the child's
    // standard error, which the death test reads, not among the run's findings.
    __sanitizer_set_report_path("stderr");
#endif
    const_cast<volatile std::uint8_t*>(p.Raw().data())[0] = 0xFF;
    std::exit(0);
  };
  // The three ways a page becomes read-only: Set alone, the last wipe after two forms were
  // produced, and Set writing the Base64 form itself.
  EXPECT_DEATH(write_into(false), "writing into the page");
  EXPECT_DEATH(write_into(true), "writing into the page");
  EXPECT_DEATH(write_into(false, WithForm::kBase64), "writing into the page");
  // The page is writable while the Protector allows it.
  Protector p;
  auto k = Bytes(8);
  ASSERT_TRUE(p.Set(k));
  ASSERT_TRUE(p.AllowAccess());
  // The first byte of k was 0, so reading 0xFF back shows that the write landed.
  const_cast<std::uint8_t*>(p.Raw().data())[0] = 0xFF;
  ASSERT_TRUE(p.DenyAccess());
  EXPECT_EQ(p.Raw()[0], 0xFF);
}

TEST(Protector, PoolGrowsPastTenAndShrinksBackWithZeroedPages) {
  ASSERT_EQ(LockedPoolFreePages(), 10u) << "ten pages made at start, none in use";
  testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<Protector>> held;
  // Ten Protectors empty the pool and the eleventh makes it grow, hence one warning. On the way
  // back ten pages fill the pool and the last one is freed, hence one warning again.
  for (int i = 0; i < 11; ++i) {
    auto k = Bytes(16);
    held.push_back(std::make_unique<Protector>());
    ASSERT_TRUE(held.back()->Set(k));
  }
  const std::string grow = testing::internal::GetCapturedStdout();
  EXPECT_EQ(LockedPoolFreePages(), 0u);
  const std::uint8_t* page = held.front()->Raw().data();
  // Puts a text form into the page as well, so the final check covers more than the secret's own
  // bytes.
  ASSERT_TRUE(held.front()->NewBase64String());

  testing::internal::CaptureStdout();
  held.clear();
  const std::string shrink = testing::internal::GetCapturedStdout();
  EXPECT_EQ(LockedPoolFreePages(), 10u);

  auto count = [](const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(grow, "level=warning msg=\"acquire additional memory\""), 1u) << grow;
  EXPECT_EQ(count(shrink, "level=warning msg=\"release additional memory\""), 1u) << shrink;
  // The first page went back to the pool (it was released before the pool was full).
  EXPECT_TRUE(AllZero({page, platform::PageSize()})) << "released pages are wiped";
}

TEST(Protector, FormsFromSeveralThreads) {
  Protector p;
  auto k = Bytes(48);
  ASSERT_TRUE(p.Set(k));
  // Each thread makes and wipes its own form, so neither wipes a view the other is reading, while
  // both change the protection of the same page. For 48 bytes hex has 96 characters and Base64 has
  // 64.
  auto worker = [&](bool hex) {
    for (int i = 0; i < 500; ++i) {
      auto v = hex ? p.NewHexString() : p.NewBase64String();
      ASSERT_TRUE(v);
      ASSERT_EQ(v->size(), hex ? 96u : 64u);
      hex ? p.DestroyHexString() : p.DestroyBase64String();
    }
  };
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  EXPECT_EQ(p.Ref(), 0u);
}

}  // namespace
}  // namespace q7::crypto
