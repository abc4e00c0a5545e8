#include "lib/websocket/conversation.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/no_destructor.h"
#include "lib/websocket/handoff.h"
#include "lib/websocket/log.h"

namespace q7::websocket {
namespace {

// The text of a message in either direction. It may hold secrets (keys, verifiers, codes), so
// it is wiped whenever it is destroyed, on every path: dropped from a queue when the
// conversation ends, after a failed decode, on an unknown channel, after sending.
struct WipedText {
  std::string text;

  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(WipedText&& o) noexcept : text(std::move(o.text)) { SecureZero(o.text); }
  WipedText& operator=(WipedText&& o) noexcept {
    if (this != &o) {
      SecureZero(text);
      text = std::move(o.text);
      SecureZero(o.text);
    }
    return *this;
  }
  ~WipedText() { SecureZero(text); }
};

}  // namespace

// What became of one message a caller waits for: told once, by the sender after its write, or
// with ErrNotWritten when the message is destroyed unsent (dropped when the conversation ended).
class conversation::Written {
 public:
  void Tell(Status st) { (void)outcome_.Send(std::move(st), {}, std::chrono::seconds(0)); }
  Chan<Status>& Outcome() { return outcome_; }

 private:
  Chan<Status> outcome_{1};  // the first outcome told; later ones find it full
};

namespace {

// Tells the waiter of a queued message (if any) its outcome, exactly once; a message destroyed
// without being written tells ErrNotWritten.
class Receipt {
 public:
  Receipt() = default;
  explicit Receipt(std::shared_ptr<conversation::Written> w) : w_(std::move(w)) {}
  Receipt(Receipt&& o) noexcept : w_(std::move(o.w_)) {}
  Receipt& operator=(Receipt&& o) noexcept {
    if (this != &o) {
      Tell(ErrNotWritten());
      w_ = std::move(o.w_);
    }
    return *this;
  }
  ~Receipt() { Tell(ErrNotWritten()); }
  void Tell(Status st) {
    if (w_) std::exchange(w_, nullptr)->Tell(std::move(st));
  }

 private:
  std::shared_ptr<conversation::Written> w_;
};

// A queued envelope with what its log line needs: the envelope is made here, so the sender
// knows its channel and where its data lies without reading it again.
struct Outgoing {
  WipedText envelope;
  std::string channel;
  std::size_t data_at = 0;
  std::size_t data_size = 0;
  Receipt receipt;
};

}  // namespace

struct conversation::Session {
  HandOff<WipedText> requests{0};  // reader -> dispatcher, handed over directly
  HandOff<Outgoing> responses{1};  // any thread -> sender
  Context ctx;                     // cancelled: this conversation is over
  Context drained;                 // cancelled: over, and nothing queued is left to write
  std::shared_ptr<ConnectionInterface> conn;
};

const Error& ErrWebsocketTimeout() {
  static const Error e("websocket timeout");
  return e;
}

const Error& ErrNotWritten() {
  static const Error e("message not written");
  return e;
}

conversation::conversation(std::chrono::milliseconds buffer_timeout)
    : buffer_timeout_(buffer_timeout),
      session_(std::make_shared<Session>()),
      route_map_(std::make_shared<MessageRoute>()) {
  // Nothing runs before the first Reset: queued messages are dropped until then.
  session_->ctx.Cancel();
  session_->drained.Cancel();
}

conversation::~conversation() = default;

void conversation::Reset() {
  auto fresh = std::make_shared<Session>();
  MutexLock lock(m_);
  if (session_) fresh->conn = session_->conn;
  session_ = std::move(fresh);
}

void conversation::SetConn(std::shared_ptr<ConnectionInterface> conn) {
  MutexLock lock(m_);
  session_->conn = std::move(conn);
}

void conversation::SetRouteMap(MessageRoute route) {
  auto table = std::make_shared<const MessageRoute>(std::move(route));
  MutexLock lock(m_);
  route_map_ = std::move(table);
}

std::shared_ptr<conversation::Session> conversation::CurrentSession() const {
  MutexLock lock(m_);
  return session_;
}

bool conversation::IsDone() const { return CurrentSession()->ctx.Cancelled(); }

Status conversation::Close() {
  auto s = CurrentSession();
  if (!s->conn) return {};
  return s->conn->Close();
}

void conversation::Run() {
  auto s = CurrentSession();
  // Once over, a message still queued is never written: drop it now, so its waiter hears so.
  struct Drain {
    Session& s;
    ~Drain() {
      std::stop_source over;
      over.request_stop();
      while (s.responses.Receive(over.get_token())) {
      }
      s.drained.Cancel();
    }
  };
  if (!s->conn) {
    LOG_WARN(Log(), "no connection to run a conversation on");
    s->ctx.Cancel();
    Drain drain{*s};  // at the return
    return;
  }
  // A thread that fails ends the whole conversation: it cancels the context, which stops the
  // other two at their next wait, and closes the connection, so that a reader blocked in a
  // read on a still healthy connection returns too.
  auto fail = [&s](const Error& err) {
    LOG_WARN(Log(), "{}", err);
    s->ctx.Cancel();
    (void)s->conn->Close();
  };
  // The reader, the dispatcher and the sender each repeat one step until the conversation is
  // over or the step fails.
  auto loop = [this, &s, &fail](Status (conversation::*step)(Session&), std::string_view done) {
    return std::jthread([this, &s, &fail, step, done] {
      while (!s->ctx.Cancelled()) {
        if (auto st = (this->*step)(*s); !st) {
          fail(st.error());
          break;
        }
      }
      LOG_INFO(Log(), "{}", done);
    });
  };
  Drain drain{*s};  // after the three threads have ended
  std::jthread reader = loop(&conversation::ReadConn, "readConn thread done");
  std::jthread dispatcher = loop(&conversation::HandleMessage, "handle message thread done");
  std::jthread sender = loop(&conversation::SendOne, "send response thread done");
}

Status conversation::ReadConn(Session& s) {
  auto frame = s.conn->ReadMessage();
  if (!frame) return frame.error();
  WipedText payload(std::move(frame->payload));
  if (frame->type != FrameType::kText) return Error("fail to get text message");
  // Dropped (and wiped) when the conversation ends before the dispatcher takes it. When the
  // dispatcher is already waiting it is given the payload at once and the reader goes back to
  // reading without waiting to be told it was taken; while a handler runs, the reader waits
  // here.
  (void)s.requests.Send(std::move(payload), s.ctx.Token());
  return {};
}

Status conversation::HandleMessage(Session& s) {
  auto payload = s.requests.Receive(s.ctx.Token());
  if (!payload) return {};
  Message msg;
  if (auto st = DecodeMessage(payload->text, msg); !st) {
    return Wrapf(st.error(), "fail to load message json: {}", st.error());
  }
  LOG_INFO(Log(), "<<< {}", FilterOutSensitive(msg.Channel, msg.Data.text));
  std::shared_ptr<const MessageRoute> table;
  {
    MutexLock lock(m_);
    table = route_map_;
  }
  auto [handler, found] = table->Route(msg.Channel);
  table.reset();
  if (!found) {
    LOG_WARN(Log(), "Unknown message '{}'", msg.Channel);
    return {};
  }
  LOG_INFO(Log(), "Handle message '{}' start", msg.Channel);
  try {
    handler->Handle(msg.Data.text);
  } catch (const std::exception& e) {
    // A handler's failure never ends the conversation.
    LOG_ERROR(Log(), "Handle message '{}' failed: {}", msg.Channel, e.what());
  }
  LOG_INFO(Log(), "Handle message '{}' done", msg.Channel);
  return {};
}

Status conversation::SendOne(Session& s) {
  if (s.ctx.Cancelled()) return {};  // over: whatever is still queued is dropped
  auto out = s.responses.Receive(s.ctx.Token());
  if (!out) return {};
  const std::string_view envelope = out->envelope.text;
  LOG_INFO(Log(), ">>> {}",
           FilterOutSensitiveResponse(out->channel, envelope.substr(out->data_at, out->data_size)));
  Status st = s.conn->WriteMessage(FrameType::kText, envelope);
  out->receipt.Tell(st);
  return st;
}

Status conversation::SendResponse() {
  auto s = CurrentSession();
  if (!s->conn) return Error("no connection");
  return SendOne(*s);
}

Status conversation::BufferResponseJson(std::string_view channel, const Result<std::string>& json) {
  return Queue(channel, json, nullptr, nullptr);
}

Status conversation::SendAndWaitJson(std::string_view channel, const Result<std::string>& json,
                                     const std::stop_token& stop) {
  auto written = std::make_shared<Written>();
  std::shared_ptr<Session> s;
  if (auto st = Queue(channel, json, written, &s); !st) return st;
  if (!s) return ErrNotWritten();  // over already: dropped
  // The sender tells the outcome after its write; a conversation that ends drops what is
  // still queued once its threads are gone (its `drained`), which tells the rest.
  constexpr auto kPoll = std::chrono::milliseconds(100);
  for (;;) {
    if (auto outcome = written->Outcome().Receive(stop, kPoll)) return *outcome;
    if (stop.stop_requested() || s->drained.Cancelled()) {
      // A message queued after the drain is never written; its outcome, if told, is here.
      if (auto outcome = written->Outcome().Receive({}, std::chrono::seconds(0))) return *outcome;
      return ErrNotWritten();
    }
  }
}

Status conversation::Queue(std::string_view channel, const Result<std::string>& json,
                           std::shared_ptr<Written> written, std::shared_ptr<Session>* queued_in) {
  if (!json) return Wrapf(json.error(), "fail to dump message: {}", json.error());
  auto envelope = EncodeMessage(channel, *json);
  if (!envelope) return Wrapf(envelope.error(), "fail to dump message: {}", envelope.error());
  Outgoing out{WipedText(std::move(*envelope)), std::string(channel), 0, 0,
               Receipt(std::move(written))};
  // The data is the envelope's last member, written as it was given ("null" for nothing),
  // just before the closing brace.
  const std::string_view data = json->empty() ? std::string_view("null") : std::string_view(*json);
  const std::string_view text = out.envelope.text;
  out.data_at = text.size() - 1 - data.size();
  assert(text.size() > data.size() && text.substr(out.data_at, data.size()) == data);
  out.data_size = data.size();
  std::shared_ptr<Session> s;
  const std::chrono::milliseconds limit = buffer_timeout_;
  {
    MutexLock lock(m_);
    s = session_;
  }
  if (s->ctx.Cancelled()) return {};  // dropped, and wiped with `out`
  if (s->responses.Send(std::move(out), s->ctx.Token(), limit)) {
    if (queued_in != nullptr) *queued_in = std::move(s);
    return {};
  }
  // Over already: the message is dropped and that is not the caller's failure.
  if (s->ctx.Cancelled()) return {};
  return ErrWebsocketTimeout();
}

conversation& Conversation() {
  static NoDestructor<conversation> instance;  // lives as long as the process
  return *instance;
}

}  // namespace q7::websocket
