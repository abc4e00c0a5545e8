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
      if (c < 0) {
        out.append(kReplacement);
      } else {
        out.append(s.substr(pos + static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace q7
