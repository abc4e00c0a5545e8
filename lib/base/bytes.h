// The agent's byte and text basics, one definition each: the byte buffer type, views of
// text as bytes and back, lower-case hexadecimal, ASCII case folding, and the one wipe for
// memory that held a secret. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

// An owned byte buffer. Buffers that hold a secret are wiped with SecureZero before they die.
using Bytes = std::vector<std::uint8_t>;

// The same memory seen as bytes or as text; nothing is copied.
inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::span<std::uint8_t> AsBytes(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::span<const std::uint8_t> bytes);
// The same written to `out` (room for 2 * bytes.size() characters) without allocating, for
// text that must stay in memory the caller controls.
void HexEncodeInto(std::span<const std::uint8_t> bytes, char* out);
// Reads hexadecimal of either case; nullopt for an odd length or a character that is not a
// hex digit. An empty text is an empty buffer.
std::optional<Bytes> HexDecode(std::string_view hex);
// The lower-case 8-4-4-4-12 text of a 16-byte identifier.
std::string FormatUuid(std::span<const std::uint8_t, 16> id);

// ASCII-only case handling, for protocol keys and names the system defines (not for account
// names, which fold by Unicode rules in the host layer).
char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// A decimal integer written as the whole text: at most one sign ('+' or '-'), then one or more
// ASCII digits, nothing else. nullopt for any other text and for a value beyond long long.
std::optional<long long> ParseDecimal(std::string_view text);

// Zeroes memory in a way the optimiser must keep, even when the memory is freed right after.
void SecureZero(void* data, std::size_t size);
inline void SecureZero(std::span<std::uint8_t> bytes) { SecureZero(bytes.data(), bytes.size()); }
// Zeroes the whole allocation of a string or buffer (every byte up to its capacity, since an
// earlier, longer content may linger past the current size) and leaves it empty.
void SecureZero(std::string& s);
void SecureZero(Bytes& b);

// How much of the calling thread's stack SecureZeroStack overwrites.
inline constexpr std::size_t kStackWipeBytes = 32 * 1024;
// Zeroes kStackWipeBytes of the calling thread's stack just below the caller's frame: the frames
// of calls that have returned keep what they held (a secret passed through a short string or a
// writer's buffer on the stack), and a thread's stack outlives the thread in the stack cache.
// Call it from a thread's top-level loop after a step that handled a secret; the thread's stack
// must have that much room below the caller.
void SecureZeroStack();

}  // namespace q7
