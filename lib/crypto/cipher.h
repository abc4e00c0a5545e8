// The one symmetric cipher of the agent: AES-GCM with a fresh random 12-byte nonce and a
// 16-byte tag, no additional data. Sealed layout: nonce | ciphertext | tag (28 bytes longer
// than the plaintext). The key's length picks AES-128, -192 or -256. Used for key2, the
// master key, the r key and the sealed pipe frames. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace q7::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Errors: "failed to new cipher (...)" for a key that is not 16, 24 or 32 bytes; a failure
// of the random source.
Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);
// Errors: "failed to new cipher (...)"; "failed to decrypt (...)" for a box that is too
// short, altered, or sealed under another key.
Result<Bytes> Decrypt(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key);

// Fills `out` from the system's cryptographically secure random source.
Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace q7::crypto
