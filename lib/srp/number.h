// Number: a non-negative arbitrary-precision integer for the SRP arithmetic. It owns one
// OpenSSL BIGNUM (kept out of this header) and clears it on destruction, so secret values
// (ephemerals, x, S) do not linger in freed memory. Copies are deep; one thread per object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"

struct bignum_st;

namespace q7::srp {

class Number {
 public:
  Number();  // zero
  explicit Number(std::uint64_t value);
  ~Number();
  Number(const Number& other);
  Number& operator=(const Number& other);
  Number(Number&& other) noexcept;
  Number& operator=(Number&& other) noexcept;

  // Reads an unsigned big-endian magnitude; leading zero bytes do not matter.
  static Number FromBytes(std::span<const std::uint8_t> bytes);
  // Reads plain hexadecimal digits (either case). Nothing else is accepted: no sign, no
  // prefix, no blanks, not empty.
  static std::optional<Number> FromHex(std::string_view hex);

  // The minimal unsigned big-endian form: no leading zero bytes, zero is empty.
  Bytes ToBytes() const;
  // Lower-case hexadecimal without leading zeros ("0" for zero).
  std::string ToHex() const;

  bool IsZero() const;
  int BitLength() const;
  friend bool operator==(const Number& a, const Number& b);

  bignum_st* get() { return bn_; }
  const bignum_st* get() const { return bn_; }

 private:
  bignum_st* bn_;
};

// Reads a number written as hexadecimal text: every blank is removed and a leading "0x" is
// dropped before the digits are read. Empty when the rest is not valid hexadecimal.
//   NumberFromString("0x0A 0B") == Number(2571)
std::optional<Number> NumberFromString(std::string_view text);

}  // namespace q7::srp
