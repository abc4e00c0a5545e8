// The round-trip property of the JSON records (read, write, read again, write again: the two
// texts written are the same). Header-only and heavy (the JSON codec): fuzz targets only.
#pragma once

#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/protocol/json_codec.h"

namespace q7::fuzz {

// Reads `text` as a T in place (as the agent reads received records); when that succeeds,
// the record must write, and what it writes must read back to a record that writes the same
// text.
template <class T>
void RoundTrip(std::string_view text) {
  std::string buf(text);
  T first{};
  if (!protocol::codec::DecodeInPlaceImpl(buf, first)) return;
  auto written = protocol::codec::EncodeImpl(first);
  Check(written.has_value());
  std::string again(*written);
  T second{};
  Check(protocol::codec::DecodeInPlaceImpl(again, second).has_value());
  auto rewritten = protocol::codec::EncodeImpl(second);
  Check(rewritten.has_value() && *rewritten == *written);
}

}  // namespace q7::fuzz
