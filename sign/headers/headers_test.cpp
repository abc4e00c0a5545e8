#include "sign/headers/headers.h"

#include <gtest/gtest.h>

namespace q7::sign::headers {
namespace {

TEST(HeadersTest, ValidHeaderNameCharacters) {
  const struct {
    char32_t c;
    bool valid;
  } cases[] = {
      {U'a', true},
      {U'Z', true},
      {U'7', true},
      {U'-', true},
      {U'é', true},
      {U'中', true},
      {U'Ж', true},
      {U'٣', true},
      {U'_', false},
      {U' ', false},
      {U':', false},
      {U'(', false},
      {U')', false},
      {U',', false},
      {U'€', false},
      {0xFFFD, false},
      // Every letter and number category counts: other numbers, letter numbers, modifier and
      // other letters, scripts outside the basic plane.
      {U'²', true},
      {U'①', true},
      {U'Ⅻ', true},
      {U'ª', true},
      {U'ʰ', true},
      {U'Ș', true},
      {U'ἀ', true},
      {U'Ա', true},
      {U'Ა', true},
      {U'Ꭰ', true},
      {0x10400, true},  // Deseret capital long I
      {0x1D7CE, true},  // mathematical bold digit zero
      // Marks are neither letters nor numbers, even those that join a letter.
      {0x0301, false},  // combining acute accent
      {0x0345, false},  // combining Greek ypogegrammeni
      {0x093E, false},  // Devanagari vowel sign aa (a spacing mark)
      {0x20DD, false},  // combining enclosing circle
      {0x110000, false},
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
