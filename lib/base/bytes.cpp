/*
 * Converts bytes to and from hex text, folds ASCII case, reads decimals and overwrites memory with
 * zeroes. HexEncodeInto holds the one encoding loop, on which HexEncode and then FormatUuid build.
 * The other wipes all end in the pointer-and-size SecureZero, the one place that calls kMemset.
 */
#include "lib/base/bytes.h"
#include <charconv>

#include <cstring>

namespace q7 {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// memset called through a volatile pointer: the compiler cannot see which function runs, so
// it cannot drop the call as a dead store before a free.
void* (*const volatile kMemset)(void*, int, std::size_t) = std::memset;

}  // namespace

void HexEncodeInto(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0f];
  }
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  HexEncodeInto(bytes, out.data());
  return out;
}

std::optional<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    // HexValue gives -1 for a non-digit, so this test must come before the shift. "4f" gives hi 4
    // and lo 15, hence the byte 4 * 16 + 15 = 79.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string FormatUuid(std::span<const std::uint8_t, 16> id) {
  const std::string hex = HexEncode(id);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // The index counts hex digits, not output characters: dashes go in after 8, 12, 16 and 20
    // digits, so 32 digits and 4 dashes fill the 36 reserved.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<long long> ParseDecimal(std::string_view text) {
  // from_chars reads a leading '-' but not a '+': drop a '+' first, and refuse a second sign.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "12x" yields 12 with `end` at the x,
  // and only the comparison with the text's end refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void SecureZero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) kMemset(data, 0, size);
}

// Must stay a real call: inlined, the array would belong to the caller's own frame instead of the
// area below it, where returned calls left their data.
[[gnu::noinline]] void SecureZeroStack() {
  char below[kStackWipeBytes];
  SecureZero(below, sizeof below);
}

void SecureZero(std::string& s) {
  s.resize(s.capacity());  // never reallocates: the bytes past the size become reachable
  SecureZero(s.data(), s.size());
  s.clear();
}

void SecureZero(Bytes& b) {
  b.resize(b.capacity());
  SecureZero(b.data(), b.size());
  b.clear();
}

}  // namespace q7
