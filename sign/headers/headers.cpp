#include "sign/headers/headers.h"

#include "lib/base/unicode.h"

namespace q7::sign::headers {

// Letters of every kind (L*) and numbers (N*: decimal digits, letter numbers such as Roman
// numerals, superscripts, circled digits). Marks, even those that join a letter, are neither.
bool IsValid(char32_t c) { return c == U'-' || IsLetterOrNumber(c); }

char32_t DecodeUtf8At(std::string_view s, std::size_t i, std::size_t& width) {
  width = 1;
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + len > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0xFFFD;
  }
  width = len;
  return cp;
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) out.push_back(DecodeUtf8At(s, i, w));
  return out;
}

}  // namespace q7::sign::headers
