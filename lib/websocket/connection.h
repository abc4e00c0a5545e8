// The signed WebSocket connection to the directory's server. GetConnection opens it (TCP,
// optional HTTP CONNECT proxy, verified TLS, upgrade with the two signed headers); the
// connection it returns tolerates one reading thread, one writing thread and Close from any
// thread at the same time, and lives until its last owner lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::websocket {

// Frame types as the conversation sees them (1 is a text frame).
enum class FrameType : int { kText = 1, kBinary = 2 };

struct Frame {
  FrameType type = FrameType::kText;
  std::string payload;
};

class ConnectionInterface {
 public:
  virtual ~ConnectionInterface() = default;
  // The next whole message. Fails once the connection is closed or broken, and for a message
  // larger than the connection's limit.
  virtual Result<Frame> ReadMessage() = 0;
  virtual Status WriteMessage(FrameType type, std::string_view data) = 0;
  // Ends the connection; a pending read or write fails. Safe to call more than once.
  virtual Status Close() = 0;
};

// The server answered the upgrade with HTTP 403: it refuses this device.
const Error& ErrServerRejected();

inline constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";
inline constexpr std::string_view kSignatureHeader = "X-Q7-Signature";
inline constexpr std::string_view kUserInfoHeader = "X-Q7-User-Info";

// The largest message the server may send: 128 MiB. The largest legitimate message is a
// "user" answer listing every stored user of a shared workstation, each with verifier, salt,
// hash parameters and one-time-password key: a few KiB apiece as JSON, so tens of thousands of
// users fit with room to spare. A limit that a legitimate answer can reach is worse than none:
// the same answer would fail again on every reconnect and lock the device out. The limit is
// still there to bound what a broken or hostile peer can make the agent hold in memory (a
// message is held a few times over while it is read, decoded and handled).
inline constexpr std::size_t kMaxIncomingMessageSize = std::size_t{128} << 20;

struct DialOptions {
  // The whole opening: name resolution, proxy tunnel, TLS and upgrade.
  std::chrono::milliseconds timeout{45'000};
  // A larger message from the server is a read error, logged at error level, and the
  // connection is failed.
  std::size_t max_message_size = kMaxIncomingMessageSize;
  // Once open: with no frame from the server for half this time a ping is sent (a live peer
  // answers it); with none for the whole time the connection ends and a pending read fails.
  // Zero: no limit.
  std::chrono::milliseconds idle_timeout{60'000};
};

// Opens "wss://" + server + "/ws/v1/websocket" for the device. `server` is a host name
// optionally followed by ":port"; `private_key` is the Base64 PKCS#1 DER device key. Signing
// errors come back unchanged; a 403 gives ErrServerRejected; every other failure logs
// "fail to dial" and comes back as the opening's own error, unchanged.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view device_id,
                                                           std::string_view tenant,
                                                           std::string_view server,
                                                           std::string_view private_key,
                                                           const DialOptions& options = {});

// The "X-Q7-User-Info" value: Base64 of {"tenant","role":"device","uuid"}.
Result<std::string> GetClientInfoHeader(std::string_view device_id, std::string_view tenant);
// The "X-Q7-Signature" value of a GET of `url` without headers or body.
Result<std::string> GetSignData(std::string_view private_key, std::string_view url);

}  // namespace q7::websocket
