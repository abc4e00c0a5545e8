// The envelope of every message from the directory's server, {"channel", "data"}, and the
// masked texts logged for it. Properties: a message that reads writes back to a text that
// reads to the same channel and data, and the logged texts never fail or crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string buf(reinterpret_cast<const char*>(bytes), size);
  q7::protocol::Message msg;
  if (!q7::protocol::DecodeMessage(buf, msg)) return 0;
  (void)q7::protocol::FilterOutSensitive(msg.Channel, msg.Data.text);
  (void)q7::protocol::FilterOutSensitiveResponse(msg.Channel, msg.Data.text);

  auto encoded = q7::protocol::EncodeMessage(msg.Channel, msg.Data.text);
  q7::fuzz::Check(encoded.has_value());
  std::string again_buf(*encoded);
  q7::protocol::Message again;
  q7::fuzz::Check(q7::protocol::DecodeMessage(again_buf, again).has_value());
  // An absent "data" is written as null.
  const std::string_view data = msg.Data.text.empty() ? "null" : msg.Data.text;
  q7::fuzz::Check(again.Channel == msg.Channel && again.Data.text == data);
  return 0;
}
