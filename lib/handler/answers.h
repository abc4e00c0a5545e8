// Handlers of the directory's answers that callers of the channel manager wait for: each
// decodes its record and hands it to Done of the channels it is given, under its channel, with
// the answer's "userId" (the empty text for the password policy) as the identifier. An answer
// nobody waits for is dropped there; an undecodable one is logged and the caller runs into
// its time limit. No state of their own; dispatch thread. The channels outlive the handlers.
#pragma once

#include <string_view>

#include "lib/websocket/route_map.h"

namespace q7::channel_manager {
class Channels;
}

namespace q7::handler {

// What the four answer handlers share: the channels their answers are handed to.
class AnswerHandler : public websocket::MessageHandlerInterface {
 public:
  explicit AnswerHandler(channel_manager::Channels& channels) : channels_(channels) {}

 protected:
  channel_manager::Channels& channels_;
};

class UserResetPassword : public AnswerHandler {
 public:
  using AnswerHandler::AnswerHandler;
  void Handle(std::string_view data) override;
};

class UserRegenOTP : public AnswerHandler {
 public:
  using AnswerHandler::AnswerHandler;
  void Handle(std::string_view data) override;
};

class UserVerifyOTP : public AnswerHandler {
 public:
  using AnswerHandler::AnswerHandler;
  void Handle(std::string_view data) override;
};

class TenantPasswordPolicy : public AnswerHandler {
 public:
  using AnswerHandler::AnswerHandler;
  void Handle(std::string_view data) override;
};

}  // namespace q7::handler
