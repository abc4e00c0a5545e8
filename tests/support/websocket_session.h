// Test helpers: the process-wide conversation running on a FakeConn, with the server-connected
// flag raised, as the correlation packages see it while the agent is connected; and a
// conversation of a test's own with no sender running. For tests only.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "tests/support/websocket.h"

namespace q7::websocket::testing {

class LiveSession {
 public:
  // `run` false leaves the sender stopped, so the outgoing queue fills up.
  explicit LiveSession(bool run = true) : conn(std::make_shared<FakeConn>()) {
    Conversation().Reset();
    Conversation().SetConn(conn);
    utils::Flags().Set({utils::kServerConnected});
    if (run) runner_ = std::jthread([] { Conversation().Run(); });
  }
  ~LiveSession() {
    utils::Flags().Unset({utils::kServerConnected});
    (void)Conversation().Close();
  }
  // The next message the agent wrote, or "" after 10 seconds.
  std::string NextSent() {
    auto v = conn->written.Receive({}, std::chrono::seconds(10));
    return v ? *v : std::string();
  }

  std::shared_ptr<FakeConn> conn;

 private:
  std::jthread runner_;
};

// A conversation of its own on a FakeConn with no sender running: once a message takes the
// one slot of its outgoing queue, queueing waits `limit` and then fails with
// ErrWebsocketTimeout. SendResponse sends one queued message.
struct StalledConversation {
  explicit StalledConversation(std::chrono::milliseconds limit) : conv(limit) {
    conv.Reset();
    conv.SetConn(conn);
  }

  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  conversation conv;
};

}  // namespace q7::websocket::testing
