// Every record the agent reads from or writes to the directory's server, read from the same
// input. Property: a record that reads writes, and reads again to the same text
// (roundtrip.h); reports written in replacing mode never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/roundtrip.h"
#include "lib/protocol/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  using namespace q7::protocol;
  using q7::fuzz::RoundTrip;
  RoundTrip<WebsocketClientInfo>(text);
  RoundTrip<DeviceStatusMessage>(text);
  RoundTrip<DeviceMetaKeyMessage>(text);
  RoundTrip<NotifyDeviceMessage>(text);
  RoundTrip<ErrorMessage>(text);
  RoundTrip<CommandMessage>(text);
  RoundTrip<DeviceUpgrade>(text);
  RoundTrip<TenantKeyMessage>(text);
  RoundTrip<TenantPasswordPolicyMessage>(text);
  RoundTrip<GetDeviceStatus>(text);
  RoundTrip<GetSingleUser>(text);
  RoundTrip<GetUsers>(text);
  RoundTrip<UserInfo>(text);
  RoundTrip<UserInfos>(text);
  RoundTrip<UserChangeMessage>(text);
  RoundTrip<GroupChangeMessage>(text);
  RoundTrip<UserResetPassword>(text);
  RoundTrip<UserRegenOTP>(text);
  RoundTrip<UserVerifyOTP>(text);
  RoundTrip<UserResetPasswordMessage>(text);
  RoundTrip<UserRegenOTPMessage>(text);
  RoundTrip<UserVerifyOTPMessage>(text);
  RoundTrip<SystemInfo>(text);
  RoundTrip<SystemStatus>(text);
  RoundTrip<ActivityMessage>(text);
  RoundTrip<std::vector<ActivityMessage>>(text);
  RoundTrip<DeviceLogMessage>(text);
  return 0;
}
