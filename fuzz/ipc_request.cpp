// The pipe's action requests: the {"action", "data"} envelope of every request, and the
// "data" record of every action, read as the handlers read them. Properties: a request that
// reads writes to a text that reads to the same action and writes to the same text again,
// and every record reads, writes and reads again to the same text (roundtrip.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/roundtrip.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/handler/records.h"

namespace {

using namespace q7::ipc::handler;

void Records(std::string_view data) {
  q7::fuzz::RoundTrip<SetConnectedRequest>(data);
  q7::fuzz::RoundTrip<CheckLoginRequest>(data);
  q7::fuzz::RoundTrip<GetRandomKeyRequest>(data);
  q7::fuzz::RoundTrip<AddActivityRequest>(data);
  q7::fuzz::RoundTrip<UserGetPasswordPendingInfoRequest>(data);
  q7::fuzz::RoundTrip<UserRegenOTPRequest>(data);
  q7::fuzz::RoundTrip<UserVerifyOTPRequest>(data);
  q7::fuzz::RoundTrip<UserActivateRequest>(data);
  q7::fuzz::RoundTrip<UserResetPasswordRequest>(data);
  // The copying reader the handlers use for records without secrets agrees with the in-place one.
  auto copy = Parse<AddActivityRequest>(data);
  std::string buf(data);
  AddActivityRequest in_place;
  q7::fuzz::Check(copy.has_value() ==
                  q7::protocol::codec::DecodeInPlaceImpl(buf, in_place).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(bytes), size);
  auto req = q7::ipc::ParseRequest(frame);
  if (!req) {
    Records(frame);
    return 0;
  }
  // The writer normalises "data" (spacing, number forms); what it writes is a fixed point.
  auto encoded = q7::ipc::EncodeRequest(req->action, req->data);
  q7::fuzz::Check(encoded.has_value());
  auto again = q7::ipc::ParseRequest(*encoded);
  q7::fuzz::Check(again.has_value() && again->action == req->action);
  auto reencoded = q7::ipc::EncodeRequest(again->action, again->data);
  q7::fuzz::Check(reencoded.has_value() && *reencoded == *encoded);
  Records(req->data);
  return 0;
}
