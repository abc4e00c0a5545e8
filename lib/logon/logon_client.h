// The client side of the service pipe, as the logon component plays it: connect, run the SRP-6a
// "auth" exchange (x derived from the password as the directory's hash parameters say), check
// the agent's proof, seal the connection, then send actions and read replies. Also makes the
// salt and verifier a directory stores for a password. A Client is one connection, used by one
// thread; passwords and derived keys are wiped as soon as they have been used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/ipc/channel.h"
#include "lib/srp/number.h"
#include "lib/srp/srp.h"

namespace q7::logon {

inline constexpr std::string_view kHashType = "pbkdf2-sha256";

// "the agent cannot be reached": the pipe could not be opened, the agent closed the connection
// or did not answer in time. Errors of a Client's exchange carry it as their cause then.
const Error& ErrAgentUnreachable();
inline constexpr int kMaxIterations = 10'000'000;

// x = PBKDF2-HMAC-SHA256(password, salt, N, 32) read big-endian, for hash_type
// "pbkdf2-sha256" and hash_meta "iterations=N" (1 <= N <= kMaxIterations).
Result<srp::Number> DeriveX(std::string_view hash_type, std::string_view hash_meta,
                            std::string_view password, std::span<const std::uint8_t> salt);

// A salt and verifier as the directory stores them: lower-case hexadecimal. The salt is 16
// random bytes whose first byte is never zero, so its stored text and its minimal numeric
// form (what the agent sends back) are the same bytes.
struct Verifier {
  std::string srpSalt;
  std::string srpVerifier;
};
Result<Verifier> MakeVerifier(std::string_view password, int iterations);
// The verifier for a given salt: g^x mod N of the handshake group.
Result<std::string> VerifierFor(std::string_view password, std::span<const std::uint8_t> salt,
                                int iterations);

// The opaque key material of an activation or reset: a fresh AES-256 key sealed to the
// tenant's RSA public key (RSA-OAEP with SHA-256; the key is the Base64 text of its PKCS#1
// DER form), and the new password sealed under that AES key (AES-256-GCM, nonce | box | tag).
// Both as Base64 text.
struct SealedPassword {
  std::string encryptedAesKey;
  std::string encryptedNtPassword;
};
Result<SealedPassword> SealPasswordForTenant(std::string_view tenant_rsa_public_key,
                                             std::string_view password);

// What the agent said about the user in the first handshake reply.
struct AuthInfo {
  std::vector<std::uint8_t> salt;  // as sent: the minimal numeric form
  std::string userId;
  std::string hashType;
  std::string hashMeta;
};

// One reply as received, with its outcome: "success", and the code and reason from the
// handshake's "error" object or from an ErrorResult in "data" (code 0 when there is none).
struct Reply {
  std::string json;
  bool success = false;
  int code = 0;
  std::string reason;
};
Result<Reply> ParseReply(std::string_view json);

class Client {
 public:
  explicit Client(std::unique_ptr<platform::PipeConnection> conn);
  ~Client();

  // Connects to the pipe `name` under the current host root.
  static Result<std::unique_ptr<Client>> Connect(std::string_view name = ipc::kPipeName);

  // Runs the four-message exchange. Every agent reply is handed to `on_reply` as it arrives.
  // A is sent as soon as the agent's first reply is read (on an ephemeral made ahead when one
  // was given), and the password's part of the key is made while the agent answers.
  // Returns the last reply read: a failed one when the agent refused a step. An error means
  // the exchange could not be carried out (transport, malformed reply, or the agent's proof
  // did not match: "agent proof rejected"). After a successful reply the connection is sealed.
  Result<Reply> Auth(std::string_view username, std::string_view password,
                     const std::function<void(const Reply&)>& on_reply = {});

  // Auth, then the action `action` with `data` as the first sealed request, sent right behind
  // the last handshake message instead of after the agent's reply to it: the agent seals the
  // connection before it reads another frame, so the sign-in waits for one round trip less
  // (on a connection sealed already, it is sent after that reply). The request goes out only
  // once the agent's proof has been checked. `auth` is what Auth
  // returns; `first` is the request's reply when the handshake succeeded. Should the agent
  // still refuse the last step, it answers the sealed frame it cannot read with an error,
  // which is read and dropped, so the connection stays in step.
  struct SignedIn {
    Reply auth;
    std::optional<Reply> first;
  };
  Result<SignedIn> AuthThen(std::string_view username, std::string_view password,
                            std::string_view action, std::string_view data,
                            const std::function<void(const Reply&)>& on_reply = {});

  // The next Auth runs on `e` (from PrepareEphemeral) instead of making its own; used once.
  void UseEphemeral(srp::Ephemeral e) { prepared_ = std::move(e); }

  // Sends {"action", "data"} (data is raw JSON text) and reads the reply.
  Result<Reply> Send(std::string_view action, std::string_view data);
  // Sends one frame as given and reads the reply.
  Result<Reply> Exchange(std::string_view frame);

  // For tests that prove the session key never leaks: `f` sees the key once, right before the
  // connection is sealed with it (the key is wiped afterwards as always). Unset by default.
  void ObserveSessionKey(std::function<void(std::span<const std::uint8_t>)> f) {
    observe_key_ = std::move(f);
  }

  bool Sealed() const { return channel_->Sealed(); }
  // The user facts of the last "auth" whose first step succeeded.
  const AuthInfo& LastAuthInfo() const { return auth_info_; }
  ipc::ChannelPipe& Channel() { return *channel_; }
  platform::PipeConnection& Connection() { return *conn_; }

 private:
  // The request to send behind the last handshake message (AuthThen).
  struct Pending {
    std::string_view action, data;
    std::optional<Reply>* reply;
  };
  Result<Reply> authenticate(std::string_view username, std::string_view password,
                             const std::function<void(const Reply&)>& on_reply,
                             const Pending* then);
  Result<Reply> ReadReply();

  std::unique_ptr<platform::PipeConnection> conn_;
  std::unique_ptr<ipc::ChannelPipe> channel_;
  AuthInfo auth_info_;
  std::optional<srp::Ephemeral> prepared_;  // for the next Auth only
  std::function<void(std::span<const std::uint8_t>)> observe_key_;
};

// The client's ephemeral (a and A = g^a) made ahead of a sign-in, for Client::UseEphemeral: a
// logon screen makes it while the user types, so the sign-in does not wait for it.
Result<srp::Ephemeral> PrepareEphemeral();

// The iteration count of hash_meta "iterations=N".
Result<int> ParseIterations(std::string_view hash_meta);

}  // namespace q7::logon
