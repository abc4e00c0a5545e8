// The conversation: the agent's one live exchange with the directory's server. It reads
// envelopes from the connection, hands each to the handler its channel is bound to, and
// writes what any part of the agent queues. One process-wide instance (Conversation()); the
// session supervisor gives it a fresh connection and queues (Reset, SetConn) and runs it.
// Threads: Run starts a reader, a dispatcher (every handler runs there, one at a time) and a
// sender; BufferResponse, Close and SetRouteMap may be called from any thread at any time.
// SendAndWait too, except on the sender (it waits for the sender's write); when Run ends,
// whatever is still queued is dropped at once and its waiters are told.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/protocol.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/route_map.h"

namespace q7::websocket {

// The envelope and the masked log texts live with the records; the conversation uses them by
// these names.
using protocol::DecodeMessage;
using protocol::EncodeMessage;
using protocol::FilterOutSensitive;
using protocol::FilterOutSensitiveResponse;
using protocol::Message;

// Full outgoing queue for this long: BufferResponse gives ErrWebsocketTimeout (the
// process-wide conversation's limit).
inline constexpr std::chrono::seconds kBufferResponseTimeout{10};

const Error& ErrWebsocketTimeout();  // "websocket timeout"
// "message not written": the conversation ended (or the caller stopped waiting) before the
// message was written to the connection.
const Error& ErrNotWritten();

class conversation {
 public:
  // `buffer_timeout`: how long BufferResponse waits for room in a full outgoing queue.
  explicit conversation(std::chrono::milliseconds buffer_timeout = kBufferResponseTimeout);
  ~conversation();
  conversation(const conversation&) = delete;
  conversation& operator=(const conversation&) = delete;

  // New queues and a new context; whatever the old queues held is dropped. Not while Run runs.
  void Reset();
  void SetConn(std::shared_ptr<ConnectionInterface> conn);
  // Replaces the route table; the next dispatched message uses the new one.
  void SetRouteMap(MessageRoute route);
  // Runs the reader, dispatcher and sender until all three have ended.
  void Run();
  // Closes the current connection, which ends a running conversation.
  Status Close();

  // Queues one message. Errors: "fail to dump message: ..." when the value cannot be
  // encoded, ErrWebsocketTimeout when the queue stays full for the time limit. When the
  // conversation is over the message is dropped and the result is success.
  template <class T>
  Status BufferResponse(std::string_view channel, const T& value) {
    auto json = protocol::Encode(value);
    Status st = BufferResponseJson(channel, json);
    if (json) SecureZero(*json);  // the queued envelope is a copy
    return st;
  }
  Status BufferResponseJson(std::string_view channel, const Result<std::string>& json);

  // Queues one message and waits until the sender has written it to the connection, for
  // callers that may only forget what they sent once it left. Success only then; the write's
  // own failure; ErrNotWritten when the conversation is or becomes over first, or `stop`
  // fires first; the errors of BufferResponse.
  template <class T>
  Status SendAndWait(std::string_view channel, const T& value, const std::stop_token& stop) {
    auto json = protocol::Encode(value);
    Status st = SendAndWaitJson(channel, json, stop);
    if (json) SecureZero(*json);
    return st;
  }
  Status SendAndWaitJson(std::string_view channel, const Result<std::string>& json,
                         const std::stop_token& stop);

  // Sends one queued message (waits for one); success without sending once the conversation
  // is over. Used by the sender, and directly by the supervisor when no sender runs.
  Status SendResponse();

  bool IsDone() const;

  // Internal: the outcome of one message SendAndWait waits for.
  class Written;

 private:
  struct Session;
  std::shared_ptr<Session> CurrentSession() const;
  // Queues into the current session; `written` (may be null) is told the write's outcome.
  Status Queue(std::string_view channel, const Result<std::string>& json,
               std::shared_ptr<Written> written, std::shared_ptr<Session>* queued_in);
  Status ReadConn(Session& s);
  Status HandleMessage(Session& s);
  Status SendOne(Session& s);

  const std::chrono::milliseconds buffer_timeout_;

  mutable Mutex m_;
  // The pointers; the pointees are thread-safe or immutable.
  std::shared_ptr<Session> session_ Q7_GUARDED_BY(m_);
  std::shared_ptr<const MessageRoute> route_map_ Q7_GUARDED_BY(m_);
};

// The process-wide conversation, created on first use.
conversation& Conversation();

}  // namespace q7::websocket
