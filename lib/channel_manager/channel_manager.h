// Request correlation by channel: a caller sends a question on a channel and waits, with a
// time limit, until the handler of the answer hands it over with Done under the same
// identifier. A Channels registry holds one request manager per channel; the service owns one
// for its life and gives it to the pipe's handlers (Request), the answers' handlers (Done) and
// the session supervisor (AddChannel). Request runs on the pipe-serving threads, Done on the
// conversation's dispatch thread; all are thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/protocol/protocol.h"

namespace q7::websocket {
class conversation;
}
namespace q7::utils {
class FlagWatcher;
}

namespace q7::channel_manager {

using protocol::ChannelType;

const Error& ErrUnknownChannel();  // "unknown channel"
const Error& ErrInternal();        // "internal error"
const Error& ErrRequestTimeout();  // "request timeout"

class IRequestManager {
 public:
  virtual ~IRequestManager() = default;
  // Queues the encoded question and waits for the answer filed under `id`.
  virtual Result<std::any> Request(const std::string& id, const Result<std::string>& json,
                                   std::chrono::milliseconds limit) = 0;
  // Releases every waiter on `id` (compared byte for byte) with `answer`; an answer nobody
  // waits for is dropped.
  virtual void Done(const std::string& id, const std::any& answer) = 0;
  // Number of waiting requests (diagnostics).
  virtual std::size_t Pending() = 0;
};

// A manager whose questions go out on `conversation` while `flags` shows the server
// connected; both outlive it.
std::shared_ptr<IRequestManager> NewRequestManager(ChannelType channel,
                                                   websocket::conversation& conversation,
                                                   utils::FlagWatcher& flags);

// The request managers by channel, made on the conversation and flags given when the registry
// is made (both outlive it).
class Channels {
 public:
  Channels(websocket::conversation& conversation, utils::FlagWatcher& flags)
      : conversation_(conversation), flags_(flags) {}
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Files a new request manager for `channel`, replacing any earlier one.
  void AddChannel(ChannelType channel);

  // The answer value (the decoded record the answer's handler passed to Done) or an error:
  // ErrUnknownChannel, ErrRequestTimeout (not connected, queue full, or no answer in time),
  // ErrInternal (the question could not be queued otherwise).
  Result<std::any> RequestJson(std::string_view channel, const std::string& id,
                               const Result<std::string>& json, std::chrono::milliseconds limit);
  template <class T>
  Result<std::any> Request(std::string_view channel, const std::string& id, const T& message,
                           std::chrono::milliseconds limit) {
    auto json = protocol::Encode(message);
    auto answer = RequestJson(channel, id, json, limit);
    if (json) SecureZero(*json);  // the queued envelope is a copy
    return answer;
  }

  void Done(std::string_view channel, const std::string& id, const std::any& answer);

  // Number of requests waiting on `channel` (diagnostics); 0 for an unknown channel.
  std::size_t PendingRequests(std::string_view channel);

 private:
  std::shared_ptr<IRequestManager> find(std::string_view channel);

  // Constant after construction.
  websocket::conversation& conversation_;
  utils::FlagWatcher& flags_;

  Mutex m_;
  std::map<ChannelType, std::shared_ptr<IRequestManager>, std::less<>> managers_ Q7_GUARDED_BY(m_);
};

}  // namespace q7::channel_manager
