#include <gtest/gtest.h>

#include "lib/crypto/cipher.h"

namespace q7::crypto {
namespace {

Bytes Key(std::size_t n) { return Bytes(n, 0x42); }

TEST(Cipher, RoundTripForEveryKeySizeAndFreshNonce) {
  const Bytes text = {'s', 'e', 'c', 'r', 'e', 't'};
  for (std::size_t n : {16u, 24u, 32u}) {
    auto a = Encrypt(text, Key(n));
    auto b = Encrypt(text, Key(n));
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ(a->size(), text.size() + 28);
    EXPECT_NE(*a, *b) << "two seals of the same plaintext must differ";
    auto back = Decrypt(*a, Key(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
  auto empty = Encrypt({}, Key(32));
  ASSERT_TRUE(empty);
  EXPECT_EQ(Decrypt(*empty, Key(32))->size(), 0u);
}

TEST(Cipher, RefusesBadKeysAndAlteredOrShortBoxes) {
  EXPECT_EQ(Encrypt(Bytes{1}, Key(15)).error().Message(),
            "failed to new cipher (invalid AES key size 15)");
  auto box = Encrypt(Bytes(40, 7), Key(32));
  ASSERT_TRUE(box);
  for (std::size_t i : {0ul, 12ul, box->size() - 1}) {
    Bytes altered = *box;
    altered[i] ^= 1;
    auto r = Decrypt(altered, Key(32));
    ASSERT_FALSE(r) << "flipped byte " << i;
    EXPECT_EQ(r.error().Message().rfind("failed to decrypt (", 0), 0u);
  }
  EXPECT_FALSE(Decrypt(*box, Bytes(32, 0x43)));
  for (std::size_t len = 0; len < 28; ++len) {
    EXPECT_FALSE(Decrypt(Bytes(len, 0), Key(32))) << len;
  }
}

}  // namespace
}  // namespace q7::crypto
