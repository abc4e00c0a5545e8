#include "sign/headers/headers.h"

#include <gtest/gtest.h>

namespace q7::sign::headers {
namespace {

TEST(HeadersTest, ValidHeaderNameCharacters) {
  const struct {
    char32_t c;
    bool valid;
  } cases[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},  {U'-', true},  {U'é', true},
      {U'中', true}, {U'Ж', true}, {U'٣', true},  {U'_', false}, {U' ', false},
      {U':', false}, {U'(', false}, {U')', false}, {U',', false}, {U'€', false},
      {0xFFFD, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(c.c), c.valid) << static_cast<unsigned>(c.c);
}

TEST(HeadersTest, DecodeUtf8ReplacesInvalidBytes) {
  EXPECT_EQ(DecodeUtf8("a\xC3\xA9z"), U"aéz");
  EXPECT_EQ(DecodeUtf8("\xE4\xB8\xAD"), U"中");
  EXPECT_EQ(DecodeUtf8("a\xFFz"), U"a\uFFFDz");
  EXPECT_EQ(DecodeUtf8("\xC0\xAF"), U"\uFFFD\uFFFD");  // overlong "/"
  EXPECT_EQ(DecodeUtf8("\xE4\xB8"), U"\uFFFD\uFFFD");  // cut short
}

}  // namespace
}  // namespace q7::sign::headers
