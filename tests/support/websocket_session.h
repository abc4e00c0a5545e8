// Test helper: the process-wide conversation running on a FakeConn, with the server-connected
// flag raised, as the correlation packages see it while the agent is connected. For tests only.
#pragma once

#include <thread>

#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "tests/support/websocket.h"

namespace q7::websocket::testing {

class LiveSession {
 public:
  // `run` false leaves the sender stopped, so the outgoing queue fills up.
  explicit LiveSession(bool run = true, std::chrono::milliseconds buffer_limit = std::chrono::seconds(10))
      : conn(std::make_shared<FakeConn>()) {
    Conversation().Reset();
    Conversation().SetConn(conn);
    Conversation().SetBufferTimeoutForTest(buffer_limit);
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

}  // namespace q7::websocket::testing
