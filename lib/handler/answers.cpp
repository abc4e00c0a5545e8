/*
 * Turns each of four directory answers into a typed message and releases the caller waiting for it
 * through the channel manager. A text that does not decode returns before Done, so no waiter is
 * released with a half-filled message.
 */
#include "lib/handler/answers.h"

#include <any>

#include "lib/channel_manager/channel_manager.h"
#include "lib/handler/log.h"
#include "lib/protocol/protocol.h"

namespace q7::handler {

void UserResetPassword::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::UserResetPasswordMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "fail to parse: {}", msg.error());
    return;
  }
  // The any holds the message under its exact type, so the waiting caller must any_cast to this
  // same struct; another type throws std::bad_any_cast.
  channels_.Done(protocol::kChannelUserResetPassword, msg->UserId, std::any(*msg));
}

void UserRegenOTP::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::UserRegenOTPMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "fail to parse user regen otp: {}", msg.error());
    return;
  }
  channels_.Done(protocol::kChannelUserRegenOTP, msg->UserId, std::any(*msg));
}

void UserVerifyOTP::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::UserVerifyOTPMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "fail to parse user verify otp: {}", msg.error());
    return;
  }
  channels_.Done(protocol::kChannelUserVerifyOTP, msg->UserId, std::any(*msg));
}

void TenantPasswordPolicy::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::TenantPasswordPolicyMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "fail to parse tenant password policy: {}", msg.error());
    return;
  }
  // The policy belongs to no user, so its caller must wait under the empty identifier as well.
  channels_.Done(protocol::kChannelTenantPasswordPolicy, "", std::any(*msg));
}

}  // namespace q7::handler
