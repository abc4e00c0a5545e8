/*
 * Answers client requests about the server connection, the keys, the tenant's policy and the
 * password actions of accounts. Most handlers check the connection flag, parse their data, put one
 * question to the server through AskServer and turn the answer into a small JSON object; failures
 * become coded error replies. GetRandomKeyHandler differs in keeping state between calls: its
 * Handle and AfterHandle must come in pairs, since their count decides how long the decrypted key
 * lives. Activation and reset share resetPassword, which wipes the request before the reply is
 * built.
 */
#include "lib/ipc/handler/handler.h"

#include <openssl/crypto.h>

#include <any>
#include <expected>
#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/log.h"
#include "lib/ipc/handler/records.h"
#include "lib/ipc/srp_handshake.h"
#include "lib/logger/report.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/protocol.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::ipc::handler {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kRequestError = "request error";
constexpr std::string_view kServerDisconnected = "server disconnected";
constexpr std::string_view kVerifierDbNotReady = "verifier db not ready";
constexpr std::string_view kInvalidUser = "invalid user";
constexpr std::string_view kUnexpectedUserStatus = "unexpected user status";

Response Success(std::string data) {
  Response r;
  r.SetData(true, std::move(data));
  return r;
}

// A snapshot of the flag: the connection can still drop right after it, in which case the request
// itself fails and AskServer maps the error.
bool ServerConnected(const PipeEnv& env) { return env.flags.Get(utils::kServerConnected); }

// One question to the server through the channel manager, with the shared outcome mapping:
// its time-out is code 6 "server no response", any other failure code 1 "request error", an
// answer of another kind code 1 "invalid response".
template <class Answer, class Question>
std::expected<Answer, Response> AskServer(const PipeEnv& env, std::string_view channel,
                                          const std::string& id, const Question& question) {
  auto answer = env.channels.Request(channel, id, question, kServerRequestTimeout);
  if (!answer) {
    LOG_WARN(Log(), "request {} failed ({})", channel, answer.error());
    if (answer.error().Is(channel_manager::ErrRequestTimeout())) {
      return std::unexpected(ErrorResponse(kCodeUnavailable, "server no response"));
    }
    return std::unexpected(ErrorResponse(kCodeInternal, kRequestError));
  }
  // The answer may be held by value or through a shared pointer, so both forms are tried, and the
  // caller gets a copy either way. A null pointer falls through to "invalid response".
  if (const auto* a = std::any_cast<Answer>(&*answer)) return *a;
  if (const auto* p = std::any_cast<std::shared_ptr<Answer>>(&*answer); p != nullptr && *p) {
    return **p;
  }
  LOG_WARN(Log(), "request {}: unexpected answer", channel);
  return std::unexpected(ErrorResponse(kCodeInternal, "invalid response"));
}

// Waits, in at most three looks a second apart, for the user's status in the random-key store
// to leave `from`. A failed look records code 5 "invalid user" and the next look follows at
// once.
std::optional<Response> WaitStatusChange(const PipeEnv& env, const std::string& user_id,
                                         db::UserStatus from) {
  // Holds the last failed look; a later successful look does not clear it. With no failed look the
  // result is empty, even when the status still equals `from` after the last attempt, so an empty
  // result does not prove that the status changed.
  std::optional<Response> failure;
  for (int attempt = 1; attempt <= kStatusWaitAttempts; ++attempt) {
    db::RandomDbUserCtx u;
    if (auto st = env.random.GetUser(user_id, {}, u); !st) {
      LOG_WARN(Log(), "unable to find user ({})", st.error());
      failure = ErrorResponse(kCodeUserRefused, kInvalidUser);
      continue;
    }
    if (u.Status != from) break;
    // There is no pause after the last look, so three looks sleep at most twice. A sleep that
    // reports false ends the wait without adding a failure.
    if (attempt < kStatusWaitAttempts && !SleepFor(env.service.Token(), kStatusWaitInterval)) {
      break;
    }
  }
  return failure;
}

// A raw request text with room for the parser's padding. When it has to grow, the old
// allocation is wiped before it is given back.
void EnsurePadding(std::string& data) {
  const std::size_t want = data.size() + kParsePadding;
  if (data.capacity() >= want) return;
  std::string grown;
  // Reserving before the copy means a single allocation. Letting `data` grow by itself would free
  // its old block with the request text still in it.
  grown.reserve(want);
  grown.assign(data);
  SecureZero(data.data(), data.size());
  // After the swap `grown` owns the old block, already zeroed, and frees it on return. The size of
  // `data` is unchanged; only its capacity has grown.
  data.swap(grown);
}

// Reads a secret-bearing record in place from the raw request (wiped by its owner), into a
// record that wipes itself.
template <class T>
Status ParseInPlace(std::string& data, protocol::codec::Wiped<T>& out) {
  // Has to come first: the decoder works directly on this buffer and needs the spare room behind
  // the text.
  EnsurePadding(data);
  return protocol::codec::DecodeInPlaceImpl(data, *out);
}

// Overwrites the raw request bytes with zeros; the length stays.
void clearBytes(std::string& data) {
  if (!data.empty()) SecureZero(data.data(), data.size());
}

}  // namespace

// --- set_connected ---

SetConnectedHandler::SetConnectedHandler(PipeEnv env, std::function<Status()> close_connection)
    : env_(std::move(env)), close_(std::move(close_connection)) {
  // Without a close function from the caller, the environment's own conversation is closed. The
  // lambda binds the conversation itself and not `this`.
  if (!close_) close_ = [&conversation = env_.conversation] { return conversation.Close(); };
}

Response SetConnectedHandler::Handle(std::string& data) {
  auto req = Parse<SetConnectedRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return ErrorResponse(kCodeBadRequest, kRequestError);
  }
  LOG_INFO(Log(), "===== setconnected!!!! {}", req->Connected);
  auto& flags = env_.flags;
  const Context& service = env_.service;
  bool reached = false;
  // Connecting lifts the mock flag and waits for the connection. Disconnecting first waits until
  // there is a connection to close, then raises the mock flag before closing, so the flag is
  // already up when the connection drops. The waits have no time limit, so this call can block
  // until the service stops.
  if (req->Connected) {
    flags.Unset({utils::kDisconnectedMock});
    reached = flags.Wait(utils::kServerConnected, true, &service, -1ms);
  } else if (flags.Wait(utils::kServerConnected, true, &service, -1ms)) {
    flags.Set({utils::kDisconnectedMock});
    // A failed close is only logged; whether the request succeeded is decided by the wait for the
    // connected flag to fall.
    if (auto st = close_(); !st) LOG_WARN(Log(), "close connection ({})", st.error());
    reached = flags.Wait(utils::kServerConnected, false, &service, -1ms);
  }
  if (!reached) {
    // Only the service's stop ends these waits early.
    LOG_INFO(Log(), "===== setconnected!!!! {} aborted", req->Connected);
    return ErrorResponse(kCodeUnavailable, "service aborted");
  }
  LOG_INFO(Log(), "===== setconnected!!!! {} done", req->Connected);
  return Success("{}");
}

// --- status checks ---

CheckWebsocketConnectedHandler::CheckWebsocketConnectedHandler(PipeEnv env)
    : env_(std::move(env)) {}

Response CheckWebsocketConnectedHandler::Handle(std::string&) {
  // A missing connection is a normal answer here: the reply is a success with "ready" false, not
  // an error.
  return Success(json{{"ready", ServerConnected(env_)}}.dump());
}

CheckMasterKeyHandler::CheckMasterKeyHandler(PipeEnv env) : env_(std::move(env)) {}

Response CheckMasterKeyHandler::Handle(std::string&) {
  // Tells only whether a master key is present, nothing of its content.
  return Success(json{{"ready", !env_.master_key.IsEmpty()}}.dump());
}

CheckLoginHandler::CheckLoginHandler(PipeEnv env) : env_(std::move(env)) {}

Response CheckLoginHandler::Handle(std::string& data) {
  auto req = Parse<CheckLoginRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return ErrorResponse(kCodeBadRequest, kRequestError);
  }
  LOG_INFO(Log(), "ProcessId={}", req->ProcessID);
  // The effect of this request is the notification to the log report. No login state is looked up,
  // and the reply is an empty object.
  env_.log_report.NotifyErrorFired();
  return Success("{}");
}

// --- get_random_key ---

GetRandomKeyHandler::GetRandomKeyHandler(SealedKeySource source,
                                         const crypto::MasterKeyHolder& master_key)
    : source_(std::move(source)), master_key_(master_key) {}

Response GetRandomKeyHandler::Handle(std::string& data) {
  // Held through the whole call, the source and the decryption included. Of several simultaneous
  // first requests one decrypts, and the others wait here and then find the key ready.
  MutexLock lock(mux_);
  // Counted before anything can fail, so every AfterHandle has its Handle to pair with.
  ++refCnt_;
  auto req = Parse<GetRandomKeyRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    return ErrorResponse(kCodeBadRequest, kRequestError);
  }
  // The key is decrypted only when none is held. Two overlapping requests raise the count to 2 but
  // decrypt once; the first AfterHandle lowers it to 1 and keeps the key, the second reaches 0 and
  // destroys it.
  if (!randomKey_) {
    auto sealed = source_();
    // The Base64 form is written together with the key, while its page is still writable:
    // answering then needs no further change of the page's protection.
    Result<std::unique_ptr<crypto::Protector>> key =
        sealed ? master_key_.MasterDecrypt(*sealed, crypto::WithForm::kBase64)
               : Result<std::unique_ptr<crypto::Protector>>(sealed.error());
    // The sealed form is wiped whether or not the decryption succeeded.
    if (sealed) SecureZero(*sealed);
    // On failure `randomKey_` stays empty, so the next request starts again from the source. The
    // count stays raised until this request's AfterHandle.
    if (!key) {
      LOG_ERROR(Log(), "getMasterEncryptedKey ({})", key.error());
      return ErrorResponse(kCodeInternal, "db access error");
    }
    randomKey_ = std::move(*key);
    ++decryptions_;
  }
  auto text = randomKey_->NewBase64String();
  if (!text) {
    LOG_ERROR(Log(), "getMasterEncryptedKey ({})", text.error());
    return ErrorResponse(kCodeInternal, "internal error");
  }
  // Built by hand so no other copy of the key text is made; Base64 needs no escaping.
  std::string reply;
  // The fixed text around the key takes 10 characters, 8 before and 2 after, so 16 spare bytes are
  // enough. The appends then never reallocate, which would free a block with part of the key in
  // it.
  reply.reserve(text->size() + 16);
  reply.append(R"({"key":")").append(*text).append(R"("})");
  return Success(std::move(reply));
}

void GetRandomKeyHandler::AfterHandle(const Response&) {
  MutexLock lock(mux_);
  // Ignores a call without a matching Handle; decrementing the unsigned count at 0 would wrap
  // around and keep later keys alive.
  if (refCnt_ == 0) return;
  // The count can also reach 0 with no key held, when every request of the group failed before one
  // was decrypted. There is nothing to destroy then.
  if (--refCnt_ == 0 && randomKey_) {
    crypto::DestroyProtector(*randomKey_);
    randomKey_.reset();
  }
}

std::uint32_t GetRandomKeyHandler::RefCount() const {
  MutexLock lock(mux_);
  return refCnt_;
}
bool GetRandomKeyHandler::HoldsKey() const {
  MutexLock lock(mux_);
  return randomKey_ != nullptr;
}
std::uint64_t GetRandomKeyHandler::Decryptions() const {
  MutexLock lock(mux_);
  return decryptions_;
}

// --- tenant key and policy ---

GetTenantPublicKey::GetTenantPublicKey(PipeEnv env) : env_(std::move(env)) {}

Response GetTenantPublicKey::Handle(std::string&) {
  auto& flags = env_.flags;
  // Once the tenant key has arrived, it is answered from memory, even while the server is
  // disconnected.
  if (!flags.Get(utils::kTenantKeyReceived)) {
    if (!ServerConnected(env_)) return ErrorResponse(kCodeUnavailable, kServerDisconnected);
    // This only sends the question. The key arrives separately, and its arrival is seen through
    // the kTenantKeyReceived flag, so the wait must follow the send.
    auto st = env_.conversation.BufferResponse(protocol::kChannelTenantPublicKey,
                                               protocol::GetTenantPublicKey{});
    if (!st) return ErrorResponse(kCodeUnavailable, st.error().Message());
    // A stop of the service ends this wait as well, and the client then gets the same "request
    // timeout" as after the full time.
    if (!flags.Wait(utils::kTenantKeyReceived, true, &env_.service,
                    std::chrono::duration_cast<std::chrono::milliseconds>(kTenantKeyTimeout))) {
      LOG_ERROR(Log(), "timeout");
      return ErrorResponse(kCodeUnavailable, "request timeout");
    }
  }
  // Without a tenant_key function the reply is still a success, with an empty key.
  return Success(json{{"key", env_.tenant_key ? env_.tenant_key() : std::string()}}.dump());
}

TenantPasswordPolicy::TenantPasswordPolicy(PipeEnv env) : env_(std::move(env)) {}

Response TenantPasswordPolicy::Handle(std::string&) {
  // There is no connection check beforehand; a request that cannot be served comes back through
  // AskServer's error codes.
  auto answer = AskServer<protocol::TenantPasswordPolicyMessage>(
      env_, protocol::kChannelTenantPasswordPolicy, "", protocol::TenantPasswordPolicy{});
  if (!answer) return answer.error();
  return Success(json{{"min_password_len", answer->MinPasswordLen},
                      {"password_policy", answer->PasswordPolicy}}
                     .dump());
}

// --- account actions ---

UserGetPasswordPendingInfo::UserGetPasswordPendingInfo(PipeEnv env) : env_(std::move(env)) {}

Response UserGetPasswordPendingInfo::Handle(std::string& data) {
  auto req = Parse<UserGetPasswordPendingInfoRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse auth request ({}, {})", req.error(), data);
    return ErrorResponse(kCodeBadRequest, kRequestError);
  }
  auto result = [](bool exists, std::string_view id, std::string_view name) {
    return Success(json{{"exists", exists}, {"user_id", id}, {"display_name", name}}.dump());
  };
  // Comes before the connection check, so an excluded account gets its "exists" false even when
  // the server is away.
  if (user::IsExcludedAccount(env_.users, req->Username)) return result(false, "", "");
  if (!ServerConnected(env_)) return ErrorResponse(kCodeUnavailable, kServerDisconnected);
  // The setting counts in seconds and falls back to kDefaultLoginTimeout.
  const auto timeout =
      std::chrono::seconds(env_.settings.GetInt("login_timeout", kDefaultLoginTimeout));
  auto user = env_.logins.Request(req->Username, timeout);
  // A failed or timed-out login request gives the same answer as a user in another status. The
  // client therefore cannot tell "not pending" from "could not find out".
  if (!user || user->UserStatus != "PasswordPending") return result(false, "", "");
  return result(true, user->UserID, user->DisplayName);
}

UserRegenOTP::UserRegenOTP(PipeEnv env) : env_(std::move(env)) {}

Response UserRegenOTP::Handle(std::string& data) {
  // Tested before parsing, so while the server is away even a malformed request is answered with
  // "server disconnected" and not "request error".
  if (!ServerConnected(env_)) return ErrorResponse(kCodeUnavailable, kServerDisconnected);
  auto req = Parse<UserRegenOTPRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "fail to parse request ({})", req.error());
    return ErrorResponse(kCodeBadRequest, kRequestError);
  }
  auto answer =
      AskServer<protocol::UserRegenOTPMessage>(env_, protocol::kChannelUserRegenOTP, req->UserID,
                                               protocol::UserRegenOTP{req->UserID, req->Lang});
  if (!answer) return answer.error();
  // This "success" is the server's verdict, while the envelope's own success says that the
  // exchange worked. A refusal by the server thus reads {"success":true,"data":{"success":false}}.
  return Success(json{{"success", answer->Success}}.dump());
}

UserVerifyOTP::UserVerifyOTP(PipeEnv env) : env_(std::move(env)) {}

Response UserVerifyOTP::Handle(std::string& data) {
  if (!ServerConnected(env_)) return ErrorResponse(kCodeUnavailable, kServerDisconnected);
  // Declared outside the block so that it outlives the request and the question, which hold the
  // one-time password and wipe themselves at the closing brace, before the reply is built.
  std::expected<protocol::UserVerifyOTPMessage, Response> answer;
  {
    protocol::codec::Wiped<UserVerifyOTPRequest> req;
    if (auto st = ParseInPlace(data, req); !st) {
      LOG_ERROR(Log(), "fail to parse request ({})", st.error());
      return ErrorResponse(kCodeBadRequest, kRequestError);
    }
    protocol::codec::Wiped<protocol::UserVerifyOTP> question;
    question->UserId = req->UserID;
    question->Otp = req->Otp;
    answer = AskServer<protocol::UserVerifyOTPMessage>(env_, protocol::kChannelUserVerifyOTP,
                                                       req->UserID, *question);
  }
  if (!answer) return answer.error();
  return Success(
      json{{"success", answer->Success}, {"tenant_rsa_public_key", answer->TenantRSAPublicKey}}
          .dump());
}

// Reads the verdict back out of a reply made by UserVerifyOTP. True and false are the server's
// "success"; nothing means an error reply or one of another shape.
std::optional<bool> VerifyOtpSucceeded(const Response& response) {
  if (!response.success) return std::nullopt;
  // Parsing without exceptions: bad text gives a discarded value, which is not an object and so
  // ends in nothing.
  const json j = json::parse(response.data, nullptr, false);
  // The public key's presence tells a verify reply from others that also carry "success", such as
  // the one of UserRegenOTP.
  if (!j.is_object() || !j.contains("tenant_rsa_public_key")) return std::nullopt;
  auto it = j.find("success");
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

// The shared body of activation and reset: checks, the server request, and the wait for the
// local status to change. Returns the failure reply, or nothing and the server's "success".
// The request and the server record wipe themselves (their field tables list every field) on
// every path, and the raw request is zeroed, all before the caller builds its reply.
template <class Req, class Check>
std::optional<Response> resetPassword(const PipeEnv& env, std::string& data, bool& server_success,
                                      db::UserStatus waiting_status, Check check) {
  // Copied out of the request because the status wait needs the id after the request has been
  // wiped.
  std::string user_id;
  {
    protocol::codec::Wiped<Req> req;
    // Placed before the first check, so the raw bytes are zeroed on the early returns too, even
    // when the request was never parsed.
    struct ClearOnExit {
      std::string& data;
      ~ClearOnExit() { clearBytes(data); }
    } clear{data};
    if (!ServerConnected(env)) return ErrorResponse(kCodeUnavailable, kServerDisconnected);
    if (!env.flags.Get(utils::kVerifierStoreReady)) {
      return ErrorResponse(kCodeUnavailable, kVerifierDbNotReady);
    }
    if (auto st = ParseInPlace(data, req); !st) {
      LOG_ERROR(Log(), "fail to parse request ({})", st.error());
      return ErrorResponse(kCodeBadRequest, kRequestError);
    }
    protocol::codec::Wiped<protocol::UserResetPassword> message;
    // Runs before anything is sent. It either refuses with a reply or fills the message, so a
    // refused request never reaches the server.
    if (auto failure = check(*req, *message)) return failure;
    auto answer = AskServer<protocol::UserResetPasswordMessage>(
        env, protocol::kChannelUserResetPassword, req->UserID, *message);
    if (!answer) return answer.error();
    server_success = answer->Success;
    user_id = req->UserID;
  }
  // A refusal by the server is not a failure here: nothing is returned, `server_success` stays
  // false and the caller reports it. The local status is not expected to change, so the wait is
  // skipped.
  if (!server_success) return std::nullopt;
  return WaitStatusChange(env, user_id, waiting_status);
}

}  // namespace

UserActivate::UserActivate(PipeEnv env) : env_(std::move(env)) {}

Response UserActivate::Handle(std::string& data) {
  bool server_success = false;
  auto failure = resetPassword<UserActivateRequest>(
      env_, data, server_success, db::UserStatus::kPasswordPending,
      [this](UserActivateRequest& r, protocol::UserResetPassword& m) -> std::optional<Response> {
        // Activation applies only to a user whose local status is still pending. The same status
        // is passed to resetPassword as the one to wait out after the server agrees.
        db::RandomDbUserCtx u;
        if (auto st = env_.random.GetUser(r.UserID, {}, u); !st) {
          LOG_WARN(Log(), "unable to find user ({})", st.error());
          return ErrorResponse(kCodeUserRefused, kInvalidUser);
        }
        if (u.Status != db::UserStatus::kPasswordPending) {
          LOG_WARN(Log(), "user status is not password pending: {}", static_cast<int>(u.Status));
          return ErrorResponse(kCodeUserRefused, kUnexpectedUserStatus);
        }
        if (r.Otp.empty()) return ErrorResponse(kCodeBadRequest, "otp required");
        // The one-time password backs an activation, so OldSrpVerifier is left unset; a reset does
        // the opposite and leaves Otp unset.
        m.UserId = r.UserID;
        m.SrpVerifier = r.SrpVerifier;
        m.SrpSalt = r.SrpSalt;
        m.EncryptedAESKey = r.EncryptedAESKey;
        m.EncryptedNTPassword = r.EncryptedNTPassword;
        m.Otp = r.Otp;
        m.Lang = r.Lang;
        return std::nullopt;
      });
  if (failure) return *failure;
  return Success(json{{"success", server_success}}.dump());
}

UserResetPassword::UserResetPassword(PipeEnv env) : env_(std::move(env)) {}

Response UserResetPassword::Handle(std::string& data) {
  bool server_success = false;
  auto failure = resetPassword<UserResetPasswordRequest>(
      env_, data, server_success, db::UserStatus::kPasswordExpired,
      [this](UserResetPasswordRequest& r,
             protocol::UserResetPassword& m) -> std::optional<Response> {
        // The user is read from the verifier store here, and resetPassword has already tested that
        // store's ready flag when this check runs. The wait afterwards looks at the random-key
        // store instead.
        auto user = env_.verifier()->GetByUserID(r.UserID);
        if (!user) {
          LOG_WARN(Log(), "unable to find user ({})", user.error());
          return ErrorResponse(kCodeUserRefused, kInvalidUser);
        }
        if (user->UserStatus != "PasswordExpired") {
          LOG_WARN(Log(), "user status is not password expired: {}", user->UserStatus);
          return ErrorResponse(kCodeUserRefused, kUnexpectedUserStatus);
        }
        // The client shows that it knows the old password through the old verifier, which must
        // equal the stored one. The sizes are compared first, so the byte comparison never reads
        // past the shorter buffer, and CRYPTO_memcmp takes the same time wherever the first
        // difference lies.
        const auto old = r.OldSrpVerifier.Bytes();
        const bool same = old.size() == user->SrpVerifier.size() &&
                          CRYPTO_memcmp(old.data(), user->SrpVerifier.data(), old.size()) == 0;
        // Wiped before the result is tested, so a mismatch and a match both leave with the stored
        // verifier cleared.
        SecureZero(user->SrpVerifier);
        if (!same) {
          LOG_WARN(Log(), "invalid verifier");
          return ErrorResponse(kCodeUserRefused, "invalid verifier");
        }
        m.UserId = r.UserID;
        m.SrpVerifier = r.SrpVerifier;
        m.SrpSalt = r.SrpSalt;
        m.EncryptedAESKey = r.EncryptedAESKey;
        m.EncryptedNTPassword = r.EncryptedNTPassword;
        m.OldSrpVerifier = r.OldSrpVerifier;
        m.Lang = r.Lang;
        return std::nullopt;
      });
  if (failure) return *failure;
  // Reached with `server_success` false as well, when the server declined the reset; only local
  // checks, transport errors and failed status looks produce an error reply.
  return Success(json{{"success", server_success}}.dump());
}

}  // namespace q7::ipc::handler
