#include "sign/headers/headers.h"

#include <locale>

namespace q7::sign::headers {
namespace {

const std::ctype<wchar_t>* UnicodeTable() {
  static const std::ctype<wchar_t>* table = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;  // no Unicode table: only ASCII letters and digits classify
    }
  }();
  return table;
}

}  // namespace

bool IsLetterOrNumber(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto* table = UnicodeTable();
  if (table == nullptr || c == 0xFFFD || c > 0x10FFFF) return false;
  return table->is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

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
