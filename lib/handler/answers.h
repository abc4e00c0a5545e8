// Handlers of the directory's answers that callers of the channel manager wait for: each
// decodes its record and hands it to channel_manager::Done under its channel, with the
// answer's "userId" (the empty text for the password policy) as the identifier. An answer
// nobody waits for is dropped there; an undecodable one is logged and the caller runs into
// its time limit. Stateless; dispatch thread.
#pragma once

#include <string_view>

#include "lib/websocket/route_map.h"

namespace q7::handler {

class UserResetPassword : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class UserRegenOTP : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class UserVerifyOTP : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

class TenantPasswordPolicy : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override;
};

}  // namespace q7::handler
