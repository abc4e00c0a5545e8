/*
 * Reads UTF-8 in two independent ways: the repair lets ICU's U8_NEXT find where each sequence ends
 * and copies or replaces it, while the length check decodes one multi-byte sequence by hand.
 */
#include "lib/base/utf8.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace q7 {

std::string ReplaceInvalidUtf8(std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ICU walks 32-bit offsets: take the text in pieces that fit.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - pos, INT32_MAX));
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(p + pos, i, n, c);
      // A negative c marks an ill-formed sequence, and i has moved past only its bytes: in
      // "a\xC3(" it goes from 1 to 2, so "(" is read next and kept.
      if (c < 0) {
        out.append(kReplacement);
      } else {
        out.append(
            s.substr(pos + static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Needs i < s.size(), as this byte is read before the length check.
  const unsigned char c = b(0);
  std::size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a three-byte sequence must
  // reach.
  const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace q7
