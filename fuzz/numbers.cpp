// The readers of numbers and byte texts from outside input: NumberFromString and
// Number::FromHex (SRP values), HexDecode (lib/base) and the strict Base64 of the signing
// scheme. Each accepted text must read back to itself through its writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/srp/number.h"

namespace {

using q7::fuzz::Check;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto n = q7::srp::NumberFromString(text)) {
    // The value survives its own hexadecimal and byte forms.
    auto again = q7::srp::Number::FromHex(n->ToHex());
    Check(again && *again == *n);
    Check(q7::srp::Number::FromBytes(n->ToBytes()) == *n);
  }

  auto h = q7::srp::Number::FromHex(text);
  bool all_hex = !text.empty();
  for (char c : text) all_hex = all_hex && IsHexDigit(c);
  Check(h.has_value() == all_hex);

  if (auto bytes = q7::HexDecode(text)) {
    Check(bytes->size() * 2 == text.size());
    Check(q7::EqualFoldAscii(q7::HexEncode(*bytes), text));
  }
  {
    // Every byte string encodes to a text that decodes back to it.
    auto back = q7::HexDecode(q7::HexEncode({data, size}));
    Check(back && back->size() == size && std::equal(back->begin(), back->end(), data));
  }

  if (auto bytes = q7::Base64Decode(text)) {
    // Strict reading: padded text of the right length, naming exactly the bytes it holds.
    const std::string canonical = q7::Base64Encode(*bytes);
    Check(canonical.size() == text.size());
    auto again = q7::Base64Decode(canonical);
    Check(again && *again == *bytes);
  }
  {
    auto back = q7::Base64Decode(q7::Base64Encode({data, size}));
    Check(back && back->size() == size && std::equal(back->begin(), back->end(), data));
  }
  return 0;
}
