// The envelope of every message between the agent and the directory's server,
// {"channel": <name>, "data": <any JSON value>}, and the texts logged for a message with its
// secrets masked. Shared by the agent's conversation and the simulator. Stateless; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/protocol/protocol.h"

namespace q7::protocol {

struct Message {
  std::string Channel;
  RawJson Data;  // refers into the decoded buffer
};

// The envelope of a message, and its reading (data refers into `buf`).
Result<std::string> EncodeMessage(std::string_view channel, std::string_view data_json);
Status DecodeMessage(std::string& buf, Message& out);

// How much of a message's data a log line shows.
inline constexpr std::size_t kMaxLoggedData = 4096;

// Texts logged for a received and a sent message: "[channel] " followed by the data with
// every secret field masked ("user" answers, "userResetPassword" requests, the one-time code
// of "userVerifyOTP" requests) or left out ("deviceMetaKey"). Data longer than kMaxLoggedData is
// shown cut to that length followed by "... (N bytes)"; one with secret fields to mask is then
// shown as "(N bytes)" alone.
std::string FilterOutSensitive(std::string_view channel, std::string_view data);
std::string FilterOutSensitiveResponse(std::string_view channel, std::string_view data);

}  // namespace q7::protocol
