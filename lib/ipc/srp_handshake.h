// The agent's side of the pipe's "auth" exchange: finds the user (asking the directory through
// the login manager, or the local stores when the directory cannot answer in time and the
// verifier store is open), runs the four-message SRP-6a exchange over the connection and
// returns the connection's sealing under the 32-byte session key. The sealing is made before
// the last reply goes out, so that reply says success only when the connection can be sealed
// (the session keys' locked pool has room). Every step sends exactly one reply on every path
// out of it.
// Runs on the connection's thread; several connections may run handshakes at once. Holds no
// state beyond one call; DBCritical is held only across the two local lookups. The stores,
// the lock, the login manager, the flags and the settings come from the PipeEnv it is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/ephemeral_pool.h"
#include "lib/ipc/pipe_env.h"
#include "lib/user/context/context.h"

namespace q7::ipc {

// The user statuses that may sign in.
inline constexpr std::string_view kUserStatusActive = "Active";
inline constexpr std::string_view kUserStatusPasswordExpired = "PasswordExpired";

// `data` is the raw "data" value of the "auth" request. Returns the sealing to install on the
// connection, or the failing step's error after its reply was sent. `env.logins` answers the
// user lookup. With `pool` the run takes its ephemeral from there when one is ready;
// otherwise it makes its own.
Result<std::unique_ptr<EncryptedChannel>> SrpHandshake(std::string_view data, ChannelPipe& channel,
                                                       const PipeEnv& env,
                                                       EphemeralPool* pool = nullptr);

// The local fall-back: the user's record from the random-key store (name -> ID) and the
// verifier store (ID -> record), under `env.db_lock`.
Result<user::context::UserCtx> getUserInfo(const PipeEnv& env, std::string_view username);

// Code and reason for a user whose status does not allow sign-in.
void setUserStatusError(ResponseWithError& response, std::string_view status);

// The identity table of ResponseWithError::SetError for the handshake: "user forbidden" 5,
// "login request timeout" 6, anything else 1.
ErrorCodeTable LoginErrorCodes();

}  // namespace q7::ipc
