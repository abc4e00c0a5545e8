// Base64 in the standard alphabet with padding: the form keys, salts, signatures and headers
// travel in between the agent, its peers and its files. Decoding is strict: a wrong length,
// a stray character (white space included) or padding anywhere but at the end fails.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace q7 {

std::string Base64Encode(std::span<const std::uint8_t> data);
// Errors read "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace q7
