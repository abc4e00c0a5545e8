// Checks that a text is one well-formed JSON value (RFC 8259: grammar, escapes, UTF-8, surrogate
// pairs), without copying or decoding any of it: for text that may carry a secret (a request or
// reply of the service pipe), which a checking parser would otherwise copy into buffers of its
// own and free unwiped. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace q7 {

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when `text` is exactly one JSON value, with optional whitespace around it.
bool IsJsonValue(std::string_view text);

}  // namespace q7
