/*
 * Wraps an OpenSSL BIGNUM that each object owns alone, with conversions from and to bytes and hex.
 * Text passes from NumberFromString through FromHex to FromBytes, and ToHex builds on ToBytes.
 * Malformed text gives nullopt, while a failed allocation throws std::bad_alloc.
 */
#include "lib/srp/number.h"

#include <openssl/bn.h>

#include <cctype>
#include <new>

namespace q7::srp {
namespace {

BIGNUM* NewOrDie() {
  BIGNUM* bn = BN_new();
  // Out of memory for a few dozen bytes leaves nothing sensible to do.
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

}  // namespace

Number::Number() : bn_(NewOrDie()) {}

Number::Number(std::uint64_t value) : bn_(NewOrDie()) {
  std::uint8_t be[8];
  // Most significant byte first, whatever the host order: 0x0102 becomes six zero bytes, then 01
  // 02.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
  if (BN_bin2bn(be, sizeof be, bn_) == nullptr) throw std::bad_alloc();
}

Number::~Number() {
  // Null after a move; otherwise the value is wiped before its memory is released.
  if (bn_ != nullptr) BN_clear_free(bn_);
}

Number::Number(const Number& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) throw std::bad_alloc();
}

Number& Number::operator=(const Number& other) {
  if (this != &other && BN_copy(bn_, other.bn_) == nullptr) throw std::bad_alloc();
  return *this;
}

Number::Number(Number&& other) noexcept : bn_(other.bn_) { other.bn_ = nullptr; }

Number& Number::operator=(Number&& other) noexcept {
  // Without this test a self-move would free the value it is about to keep.
  if (this != &other) {
    if (bn_ != nullptr) BN_clear_free(bn_);
    bn_ = other.bn_;
    other.bn_ = nullptr;
  }
  return *this;
}

Number Number::FromBytes(std::span<const std::uint8_t> bytes) {
  Number n;
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), n.bn_) == nullptr) {
    throw std::bad_alloc();
  }
  return n;
}

std::optional<Number> Number::FromHex(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  // Two digits per byte, right-aligned; an odd count gets an implied leading zero.
  std::string digits;
  // "abc" becomes "0abc", which decodes to the bytes 0a bc.
  if (hex.size() % 2 != 0) digits.push_back('0');
  digits.append(hex);
  auto bytes = HexDecode(digits);
  // Wiped before the result is tested, so rejected text is cleared too.
  SecureZero(digits);
  if (!bytes) return std::nullopt;
  Number n = FromBytes(*bytes);
  SecureZero(*bytes);
  return n;
}

Bytes Number::ToBytes() const {
  // Minimal length: leading zero bytes are not kept, and zero gives an empty result.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn_)));
  if (!out.empty()) BN_bn2bin(bn_, out.data());
  return out;
}

std::string Number::ToHex() const {
  Bytes bytes = ToBytes();
  std::string out = HexEncode(bytes);
  SecureZero(bytes);
  // The bytes are minimal, so at most one leading zero digit remains.
  if (!out.empty() && out.front() == '0') out.erase(0, 1);
  // Zero has no bytes, so its digit is added here.
  if (out.empty()) out.push_back('0');
  return out;
}

bool Number::IsZero() const { return BN_is_zero(bn_) == 1; }

int Number::BitLength() const { return BN_num_bits(bn_); }

bool operator==(const Number& a, const Number& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

std::optional<Number> NumberFromString(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) digits.push_back(c);
  }
  std::string_view rest = digits;
  // Whitespace is already gone, so " 0x 1F" leaves "1F"; a bare "0x" leaves nothing and gives
  // nullopt.
  if (rest.starts_with("0x") || rest.starts_with("0X")) rest.remove_prefix(2);
  return Number::FromHex(rest);
}

}  // namespace q7::srp
