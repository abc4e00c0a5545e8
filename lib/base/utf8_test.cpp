#include "lib/base/utf8.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ReplaceInvalidUtf8, EachIllFormedSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"Ștefan 中 𐐔", "Ștefan 中 𐐔"},       // well-formed text is left alone
      {"S3Z9\xff", "S3Z9" + r},             // stray byte
      {"a\xc3(", "a" + r + "("},            // cut short: the next byte is kept
      {"\xe4\xb8", r},                      // cut short at the end
      {"\xc0\xaf", r + r},                  // overlong "/"
      {"\xed\xa0\x80", r + r + r},          // an encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace q7
