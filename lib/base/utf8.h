// UTF-8 repair for text the agent reads from the machine and passes on (hardware strings,
// report fields): every ill-formed sequence becomes U+FFFD, so the text can be written as JSON
// and read back identically. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q7 {

// `s` with each ill-formed UTF-8 sequence (a stray byte, a cut-short or overlong sequence, an
// encoded surrogate) replaced by U+FFFD; well-formed text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view s);

// The length of the well-formed UTF-8 sequence starting at s[i] (shortest form, no surrogate,
// at most U+10FFFF), with its code point in `cp`; 0 when there is none there.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace q7
