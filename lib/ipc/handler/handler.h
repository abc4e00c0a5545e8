// The pipe's action handlers: what the logon component may ask of the agent besides "auth".
// Status actions read the agent-state flags; "get_random_key" hands out the r key; the account
// actions (one-time codes, activation, password reset, pending-password lookup) forward the
// logon component's requests to the directory through the channels of their PipeEnv (10
// seconds per request) and wait briefly for the resulting user update to reach the local stores.
//
// Each handler that reads the agent's stores, flags, keys or settings takes them as a PipeEnv
// when it is made. Every handler runs on a connection thread, several at once. Only
// GetRandomKeyHandler keeps state (its shared decrypted key, guarded by its own lock); the others
// take no locks of their own. Handlers that take secrets wipe the raw request text and the secret
// fields on every path before their reply is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/crypto/protector.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/pipe_env.h"

namespace q7::ipc::handler {

// Every server request of these handlers waits this long for its answer.
inline constexpr std::chrono::seconds kServerRequestTimeout{10};
// "get_tenant_public_key" waits this long for the key to arrive.
inline constexpr std::chrono::seconds kTenantKeyTimeout{5};
// Activation and reset wait for the local status change in this many attempts, this far apart.
inline constexpr int kStatusWaitAttempts = 3;
inline constexpr std::chrono::seconds kStatusWaitInterval{1};

// The do-nothing AfterHandle of every handler but GetRandomKeyHandler.
class Stateless : public IHandler {
 public:
  void AfterHandle(const Response&) override {}
};

// "set_connected": lets the session supervisor connect again, or disconnects it and keeps it
// offline, and returns once the connection state follows. Its waits end when the service
// stops (code 6 "service aborted").
class SetConnectedHandler final : public Stateless {
 public:
  // `close_connection` closes the server connection of the moment (by default the
  // conversation's).
  explicit SetConnectedHandler(PipeEnv env, std::function<Status()> close_connection = {});
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
  std::function<Status()> close_;
};

// "check_websocket_connected": {"ready": server connected}.
class CheckWebsocketConnectedHandler final : public Stateless {
 public:
  explicit CheckWebsocketConnectedHandler(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "check_master_key": {"ready": the master key is loaded}.
class CheckMasterKeyHandler final : public Stateless {
 public:
  explicit CheckMasterKeyHandler(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "check_login": arms the one-off log report.
class CheckLoginHandler final : public Stateless {
 public:
  explicit CheckLoginHandler(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "add_activity": an event the logon component reports, cached in the activity store for
// upload. The reply does not depend on whether storing succeeded. It needs no sign-in, so a
// record is refused like one that does not parse when it exceeds what the logon component
// sends (an event key of the catalogue, a user name, a few names as arguments) or when its
// level or time is out of range.
class AddActivityHandler final : public Stateless {
 public:
  static constexpr std::size_t kMaxActorBytes = 256;
  static constexpr std::size_t kMaxEventBytes = 64;
  static constexpr std::size_t kMaxDisplayArgs = 16;
  static constexpr std::size_t kMaxDisplayArgBytes = 512;
  static constexpr std::int64_t kMaxLevel = 2;  // 0 info, 1 warning, 2 error
  // The latest moment the clock's time points hold (in 2262).
  static constexpr std::int64_t kMaxLogTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::duration::max())
                                                  .count();

  // Where the record goes (the activity recorder's cache in the agent).
  using Sink = std::function<void(std::uint64_t id, int level,
                                  std::chrono::system_clock::time_point time, std::string actor,
                                  std::string event, std::vector<std::string> display_args)>;
  explicit AddActivityHandler(Sink sink);
  Response Handle(std::string& data) override;

 private:
  Sink sink_;
};

// "get_random_key" (authenticated connections only): the r key as Base64. Overlapping requests
// share one decryption; the decrypted key lives in protected memory only while at least one
// request is between Handle and AfterHandle. One instance per route table.
class GetRandomKeyHandler final : public IHandler {
 public:
  // The r key sealed under the master key (the random-key store's in the agent).
  using SealedKeySource = std::function<Result<Bytes>()>;
  // `master_key` opens what `source` gives; it outlives the handler.
  GetRandomKeyHandler(SealedKeySource source, const crypto::MasterKeyHolder& master_key);
  Response Handle(std::string& data) override;
  void AfterHandle(const Response& response) override;

  // Diagnostics for tests: requests between Handle and AfterHandle, whether a key is held,
  // and how many times the key was decrypted.
  std::uint32_t RefCount() const;
  bool HoldsKey() const;
  std::uint64_t Decryptions() const;

 private:
  const SealedKeySource source_;
  const crypto::MasterKeyHolder& master_key_;
  mutable Mutex mux_;
  std::unique_ptr<crypto::Protector> randomKey_ Q7_GUARDED_BY(mux_);
  std::uint32_t refCnt_ Q7_GUARDED_BY(mux_) = 0;
  std::uint64_t decryptions_ Q7_GUARDED_BY(mux_) = 0;
};

// "get_tenant_public_key": the tenant's public key text, asked for when it has not arrived.
class GetTenantPublicKey final : public Stateless {
 public:
  explicit GetTenantPublicKey(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "tenant_password_policy": the tenant's password policy, asked of the server.
class TenantPasswordPolicy final : public Stateless {
 public:
  explicit TenantPasswordPolicy(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "user_get_password_pending_info": whether a typed name belongs to a user who still has to
// set a first password.
class UserGetPasswordPendingInfo final : public Stateless {
 public:
  explicit UserGetPasswordPendingInfo(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "user_regen_otp": asks the directory to issue a new one-time code.
class UserRegenOTP final : public Stateless {
 public:
  explicit UserRegenOTP(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "user_verify_otp": checks a one-time code; its result's "success" sets the connection's
// OTP-verified flag.
class UserVerifyOTP final : public Stateless {
 public:
  explicit UserVerifyOTP(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "user_activate" (needs an accepted one-time code on the connection): first password of a
// "PasswordPending" user.
class UserActivate final : public Stateless {
 public:
  explicit UserActivate(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// "reset_user_password": new password of a "PasswordExpired" user, proven by the old verifier.
class UserResetPassword final : public Stateless {
 public:
  explicit UserResetPassword(PipeEnv env);
  Response Handle(std::string& data) override;

 private:
  const PipeEnv env_;
};

// The "success" of a "user_verify_otp" reply's result record; empty when the reply's data is
// not that record (an error reply).
std::optional<bool> VerifyOtpSucceeded(const Response& response);

}  // namespace q7::ipc::handler
