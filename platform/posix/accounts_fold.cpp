// Unicode simple case folding for account names. Account names compare the way the machine
// compares them: letter case is ignored, nothing else is normalised. The table covers Basic
// Latin, Latin-1 Supplement, Latin Extended-A, Latin Extended Additional, Greek and Coptic,
// Cyrillic and Cyrillic Supplement, and the fullwidth Latin letters.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/accounts.h"

namespace q7::platform {
namespace {

// Alternating upper/lower pairs: even code point upper, odd lower (or the reverse when
// `odd_upper`), over [first, last].
bool InPairRange(char32_t c, char32_t first, char32_t last, bool odd_upper) {
  if (c < first || c > last) return false;
  return ((c & 1u) != 0) == odd_upper;
}

char32_t FoldCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // Latin-1 Supplement.
  if (c == 0x00B5) return 0x03BC;  // micro sign folds to Greek mu
  if ((c >= 0x00C0 && c <= 0x00D6) || (c >= 0x00D8 && c <= 0x00DE)) return c + 0x20;
  if (c < 0x0100) return c;
  // Latin Extended-A. U+0130 and U+0131 (dotted/dotless i) have no simple folding.
  if (InPairRange(c, 0x0100, 0x012F, false) || InPairRange(c, 0x0132, 0x0137, false) ||
      InPairRange(c, 0x0139, 0x0148, true) || InPairRange(c, 0x014A, 0x0177, false) ||
      InPairRange(c, 0x0179, 0x017E, true)) {
    return c + 1;
  }
  if (c == 0x0178) return 0x00FF;
  if (c == 0x017F) return 's';
  if (c < 0x0345) return c;
  // Greek and Coptic.
  if (c == 0x0345) return 0x03B9;
  if (c == 0x0370 || c == 0x0372 || c == 0x0376) return c + 1;
  if (c == 0x037F) return 0x03F3;
  if (c == 0x0386) return 0x03AC;
  if (c >= 0x0388 && c <= 0x038A) return c + 37;
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return c + 63;
  if ((c >= 0x0391 && c <= 0x03A1) || (c >= 0x03A3 && c <= 0x03AB)) return c + 32;
  switch (c) {
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03CF: return 0x03D7;
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F4: return 0x03B8;
    case 0x03F5: return 0x03B5;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    default: break;
  }
  if (InPairRange(c, 0x03D8, 0x03EF, false)) return c + 1;
  if (c >= 0x03FD && c <= 0x03FF) return c - 130;
  // Cyrillic and Cyrillic Supplement.
  if (c >= 0x0400 && c <= 0x040F) return c + 80;
  if (c >= 0x0410 && c <= 0x042F) return c + 32;
  if (InPairRange(c, 0x0460, 0x0481, false) || InPairRange(c, 0x048A, 0x04BF, false) ||
      InPairRange(c, 0x04C1, 0x04CE, true) || InPairRange(c, 0x04D0, 0x052F, false)) {
    return c + 1;
  }
  if (c == 0x04C0) return 0x04CF;
  // Latin Extended Additional. U+1E96..U+1E9D have no simple folding except those below.
  if (InPairRange(c, 0x1E00, 0x1E95, false) || InPairRange(c, 0x1EA0, 0x1EFF, false)) return c + 1;
  if (c == 0x1E9B) return 0x1E61;
  if (c == 0x1E9E) return 0x00DF;
  // Fullwidth Latin capitals.
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point at `pos` into `out`; gives its length in bytes, 0 when the bytes there are
// not UTF-8.
std::size_t DecodeUtf8(std::string_view s, std::size_t pos, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, pos, &cp);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, pos, &cp);
    if (n == 0) {  // not UTF-8: the byte stands for itself
      out.push_back(s[pos++]);
      continue;
    }
    AppendUtf8(out, FoldCodePoint(cp));
    pos += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

}  // namespace q7::platform
