// Header-name characters of the request-signing scheme (the Unicode classification it rests on
// is lib/base/unicode.h). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q7::sign::headers {

// Whether `c` may appear in a header name: a Unicode letter, a Unicode number, or "-".
bool IsValid(char32_t c);

// Decodes the UTF-8 code point starting at byte `i` of `s` and sets `width` to its length in
// bytes; an invalid byte decodes as U+FFFD (neither a letter nor a number) of width 1.
char32_t DecodeUtf8At(std::string_view s, std::size_t i, std::size_t& width);
// The whole text decoded as above.
std::u32string DecodeUtf8(std::string_view s);

}  // namespace q7::sign::headers
