// Letter case of account names, and the UTF-8 check the account functions apply to names and
// passwords. Account names compare the way the machine compares them: letter case is ignored
// through Unicode simple case folding (one code point to one code point, every script the
// Unicode character database knows), and nothing else is normalised. The folding data comes
// from ICU (through lib/base/unicode.h), so new scripts and case pairs arrive with the library
// rather than with a table here.
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/unicode.h"
#include "platform/accounts.h"

namespace q7::platform {

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  if (static_cast<std::size_t>(n) != s.size()) return false;
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // Names are short; text past 2 GiB is not a name and is left as it is.
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(s);
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // not UTF-8: the bytes stand for themselves
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    const auto folded = static_cast<UChar32>(FoldCaseSimple(static_cast<char32_t>(c)));
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, folded);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

}  // namespace q7::platform
