// Test helpers shared by the tests of the server-protocol packages: a temporary host root with
// every component logging into one file that a test can read, and an in-memory connection.
// For tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/base/chan.h"
#include "lib/logger/logger.h"
#include "lib/websocket/connection.h"
#include "platform/simulated_host.h"

namespace q7::websocket::testing {

// Makes a simulated host on a fresh folder the program's host and points every logger at
// "service.log" inside it, with the protocol components at debug level. Call once per test
// program; the folder is removed when the program exits.
inline std::filesystem::path InitTestLogging(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct RemovedAtExit {
    fs::path dir;
    ~RemovedAtExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static RemovedAtExit removed{root};
  static platform::SimulatedHost host(root);
  platform::Host::SetDefault(&host);
  std::ofstream(root / "component.debug")
      << "lib_websocket=5\nlib_chanel_manager=5\nlib_login_manager=5\n";
  logger::ResetLogPathAndLogLevel(root / "service.log", root / "component.debug");
  return root;
}

inline std::string ReadLog(const std::filesystem::path& root) {
  std::ifstream in(root / "service.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A connection fed by the test: frames pushed with Push are read in order; what the agent
// writes arrives in `written`. Close makes a pending read fail.
class FakeConn : public ConnectionInterface {
 public:
  void Push(FrameType type, std::string payload) {
    (void)in_.Send(Frame{type, std::move(payload)});
  }

  Result<Frame> ReadMessage() override {
    auto f = in_.Receive();
    if (!f) return Error("use of closed network connection");
    return std::move(*f);
  }
  Status WriteMessage(FrameType type, std::string_view data) override {
    if (type != FrameType::kText) return Error("unexpected frame type");
    if (fail_writes.load()) return Error("broken pipe");
    (void)written.Send(std::string(data));
    return {};
  }
  Status Close() override {
    ++closes;
    in_.Close();
    return {};
  }

  Chan<std::string> written{1024};
  std::atomic<int> closes{0};
  std::atomic<bool> fail_writes{false};

 private:
  Chan<Frame> in_{1024};
};

}  // namespace q7::websocket::testing
