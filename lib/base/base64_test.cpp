/*
 * Checks known pairs in both directions for each tail length, then texts the decoder must refuse.
 */
#include "lib/base/base64.h"

#include <gtest/gtest.h>

#include <string_view>

namespace q7 {
namespace {

Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, IsStandardAndStrict) {
  // The last pair yields '+' and '/', the two characters that are neither letters nor digits.
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(Of(c.plain)), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, Of(c.plain));
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace q7
