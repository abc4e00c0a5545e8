#include "lib/ipc/srp_handshake.h"

#include <chrono>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/context.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/log.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/json_codec.h"
#include "lib/srp/srp.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/syslock.h"

namespace q7::ipc {

// The handshake's own records; only read here.
struct authRequest {
  std::string Username;
};
struct exchangePartialKeyRequest {
  std::string ABase64;
};
struct challengeKeyRequest {
  std::string MBase64;
};
struct doubleCheckRequest {
  bool Check = false;
};

}  // namespace q7::ipc

namespace q7::protocol::codec {
template <>
struct Record<ipc::authRequest> {
  static constexpr auto fields = std::make_tuple(F("username", &ipc::authRequest::Username));
};
template <>
struct Record<ipc::exchangePartialKeyRequest> {
  static constexpr auto fields =
      std::make_tuple(F("A_base64", &ipc::exchangePartialKeyRequest::ABase64));
};
template <>
struct Record<ipc::challengeKeyRequest> {
  static constexpr auto fields = std::make_tuple(F("M_base64", &ipc::challengeKeyRequest::MBase64));
};
template <>
struct Record<ipc::doubleCheckRequest> {
  static constexpr auto fields = std::make_tuple(F("check", &ipc::doubleCheckRequest::Check));
};
}  // namespace q7::protocol::codec

namespace q7::ipc {
namespace {

using user::context::UserCtx;

constexpr std::chrono::seconds kCriticalTimeout{5};

// Writes one step's reply. A failure to encode or to write is logged; it does not change the
// step's result.
void responseClient(const ResponseWithError& reply, ChannelPipe& channel) {
  auto encoded = EncodeResponseWithError(reply);
  if (!encoded) {
    LOG_ERROR(Log(), "Fail to encode response ({})", encoded.error());
    return;
  }
  if (auto st = channel.Write(*encoded); !st) LOG_ERROR(Log(), "Response failed ({})", st.error());
}

// Sends the step's reply when the step ends, on every path out of it.
class StepReply {
 public:
  explicit StepReply(ChannelPipe& channel) : channel_(channel) {}
  ~StepReply() { responseClient(reply, channel_); }
  StepReply(const StepReply&) = delete;
  StepReply& operator=(const StepReply&) = delete;

  ResponseWithError reply;

 private:
  ChannelPipe& channel_;
};

// The next frame of the exchange; the end of the stream counts as a read failure.
Result<std::string> ReadFrame(ChannelPipe& channel) {
  auto frame = channel.Read();
  if (!frame) return frame.error();
  if (!*frame) return Error("EOF");
  return std::move(**frame);
}

template <class T>
Result<T> Parse(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text);
  T out{};
  auto st = protocol::codec::DecodeBuffer(copy.data(), copy.size(), copy.capacity(), out);
  if (!st) return st.error();
  return out;
}

// A Base64 byte value of a request; absent or null reads as no bytes.
Result<Bytes> DecodeBytes(const std::string& text) {
  if (text.empty()) return Bytes{};
  return Base64Decode(text);
}

Result<UserCtx> syncData(std::string_view data, ChannelPipe& channel, const PipeEnv& env) {
  LOG_INFO(Log(), "srp: sync data");
  StepReply step(channel);
  auto req = Parse<authRequest>(data);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse auth request ({}, {})", req.error(), data);
    step.reply.SetErrorCode(kCodeBadRequest, std::string(kReasonParseRequestFailed));
    return req.error();
  }

  Result<UserCtx> user = login_manager::ErrUserForbidden();
  if (!user::IsExcludedAccount(env.users, req->Username)) {
    const auto timeout =
        std::chrono::seconds(env.settings.GetInt("login_timeout", kDefaultLoginTimeout));
    user = env.logins.Request(req->Username, timeout);
  }
  if (!user) {
    const Error err = user.error();
    if (err.Is(login_manager::ErrLoginRequestTimeout()) &&
        env.flags.Get(utils::kVerifierStoreReady)) {
      LOG_INFO(Log(), "fallback to get db user data");
      user = getUserInfo(env, req->Username);
      if (!user) {
        LOG_WARN(Log(), "login request failed with db ({})", user.error());
        step.reply.SetError(err, std::string(kReasonRequestServerFailed), LoginErrorCodes());
        return err;
      }
    } else {
      LOG_WARN(Log(), "login request failed ({})", err);
      step.reply.SetError(err, std::string(kReasonRequestServerFailed), LoginErrorCodes());
      return err;
    }
  }

  if (user->UserStatus == kUserStatusActive || user->UserStatus == kUserStatusPasswordExpired) {
    // The salt goes out in its minimal numeric form, as M uses it.
    auto salt = srp::NumberFromString(user->SrpSalt);
    const Bytes salt_bytes = salt ? salt->ToBytes() : Bytes{};
    step.reply.success = true;
    step.reply.SetBytes("s_base64", std::span<const std::uint8_t>(salt_bytes));
    step.reply.SetString("user_id", user->UserID);
    step.reply.SetString("hash_type", user->HashType);
    step.reply.SetString("hash_meta", user->HashMeta);
    return user;
  }
  const Error err = Errorf("user disabled ({})", req->Username);
  LOG_INFO(Log(), "{}", err);
  setUserStatusError(step.reply, user->UserStatus);
  return err;
}

Status exchangePartialKey(srp::SRP& srp, ChannelPipe& channel) {
  LOG_INFO(Log(), "srp: exchange partial key");
  StepReply step(channel);
  auto frame = ReadFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Failed to read key request ({})", frame.error());
    step.reply.SetError(frame.error(), std::string(kReasonReadRequestFailed), LoginErrorCodes());
    return frame.error();
  }
  auto req = Parse<exchangePartialKeyRequest>(*frame);
  Result<Bytes> a = req ? DecodeBytes(req->ABase64) : Result<Bytes>(req.error());
  if (!a) {
    LOG_ERROR(Log(), "Failed to parse key request ({}, {})", a.error(), *frame);
    step.reply.SetErrorCode(kCodeBadRequest, std::string(kReasonParseRequestFailed));
    return a.error();
  }
  if (auto st = srp.SetOthersPublic(srp::Number::FromBytes(*a)); !st) {
    LOG_ERROR(Log(), "Failed to set other key ({})", st.error());
    step.reply.SetErrorCode(kCodeInternal, "set partial key failed");
    return st.error();
  }
  // A run without a usable verifier has no B: it goes out empty and the run fails at the key.
  auto b = srp.EphemeralPublic();
  const Bytes b_bytes = b ? b->ToBytes() : Bytes{};
  step.reply.success = true;
  step.reply.SetBytes("B_base64", std::span<const std::uint8_t>(b_bytes));
  return {};
}

// `key` is the engine's answer to Key, asked for before message 5 was read (see SrpHandshake);
// it is acted on at the step's own point, after the request was read and parsed.
Status challengeKey(srp::SRP& srp, Result<Bytes> key, std::string_view user_id,
                    std::string_view salt_text, ChannelPipe& channel) {
  // This copy of the key is wiped on every path out (the engine keeps its own).
  struct WipeKey {
    Result<Bytes>& key;
    ~WipeKey() {
      if (key) SecureZero(*key);
    }
  } wipe_key{key};
  LOG_INFO(Log(), "srp: challenge key");
  StepReply step(channel);
  auto frame = ReadFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    step.reply.SetError(frame.error(), std::string(kReasonReadRequestFailed), LoginErrorCodes());
    return frame.error();
  }
  auto req = Parse<challengeKeyRequest>(*frame);
  Result<Bytes> proof = req ? DecodeBytes(req->MBase64) : Result<Bytes>(req.error());
  if (!proof) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", proof.error());
    step.reply.SetErrorCode(kCodeBadRequest, std::string(kReasonParseRequestFailed));
    return proof.error();
  }
  if (!key) {
    const Error err = Wrapf(key.error(), "Fail to get server session key ({})", key.error());
    LOG_ERROR(Log(), "{}", err);
    step.reply.SetErrorCode(kCodeInternal, "get session key failed");
    return err;
  }
  // M uses the stored salt text read as plain hexadecimal, in its minimal form.
  auto salt = srp::Number::FromHex(salt_text);
  const Bytes salt_bytes = salt ? salt->ToBytes() : Bytes{};
  auto m = srp.M(salt_bytes, user_id);
  if (!m) {
    LOG_ERROR(Log(), "Fail to generate challenge request ({})", m.error());
    step.reply.SetErrorCode(kCodeInternal, "generate challenge failed");
    return m.error();
  }
  if (!srp.GoodClientProof(*proof)) {
    const Error err("srp_server GoodClientProof failed");
    LOG_WARN(Log(), "{}", err);
    step.reply.SetErrorCode(kCodeChallengeFailed, "challenge failed");
    return err;
  }
  step.reply.success = true;
  step.reply.SetBytes("server_M_base64", std::span<const std::uint8_t>(*m));
  return {};
}

// `sealing` is the connection's sealing, made from the session key before this step: its
// success is only sent when the connection can be sealed.
Status doubleCheck(ChannelPipe& channel, const Result<std::unique_ptr<EncryptedChannel>>& sealing) {
  LOG_INFO(Log(), "srp: double check");
  StepReply step(channel);
  auto frame = ReadFrame(channel);
  if (!frame) {
    LOG_ERROR(Log(), "Fail to read challenge request failed ({})", frame.error());
    step.reply.SetError(frame.error(), std::string(kReasonReadRequestFailed), LoginErrorCodes());
    return frame.error();
  }
  auto req = Parse<doubleCheckRequest>(*frame);
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse challenge request ({})", req.error());
    step.reply.SetErrorCode(kCodeBadRequest, std::string(kReasonParseRequestFailed));
    return req.error();
  }
  if (!req->Check) {
    step.reply.SetErrorCode(kCodeInternal, "srp validation failed");
    return Error("Client check srp failed");
  }
  if (!sealing) {
    LOG_ERROR(Log(), "NewEncryptedChannel ({})", sealing.error());
    step.reply.SetErrorCode(kCodeInternal, "get session key failed");
    return sealing.error();
  }
  step.reply.success = true;
  return {};
}

}  // namespace

ErrorCodeTable LoginErrorCodes() {
  static const std::pair<Error, int> table[] = {
      {login_manager::ErrUserForbidden(), kCodeUserRefused},
      {login_manager::ErrLoginRequestTimeout(), kCodeUnavailable},
  };
  return table;
}

void setUserStatusError(ResponseWithError& response, std::string_view status) {
  if (status == "Disabled") {
    response.SetErrorCode(kCodeUserDisabled, "user disabled");
  } else if (status == "Staged") {
    response.SetErrorCode(kCodeUserStaged, "user staged");
  } else if (status == "PasswordPending") {
    response.SetErrorCode(kCodePasswordPending, "user password pending");
  } else {
    response.SetErrorCode(kCodeUnknownStatus, fmt::format("unknown user status ({})", status));
  }
}

Result<UserCtx> getUserInfo(const PipeEnv& env, std::string_view username) {
  LOG_INFO(Log(), "getUserInfo: {}", username);
  auto& lock = env.db_lock;
  if (auto st = utils::EnterCritical(lock, kCriticalTimeout,
                                     [&service = env.service] { return service.Cancelled(); });
      !st) {
    if (st.error().Is(utils::ErrServiceAborted())) {
      LOG_ERROR(Log(), "lock db.DBCritical, service aborted");
    } else {
      LOG_ERROR(Log(), "lock db.DBCritical, {}", st.error());
    }
    return st.error();
  }
  auto lookup = [&]() -> Result<UserCtx> {
    db::RandomDbUserCtx found;
    if (auto st = env.random.GetUser({}, username, found); !st) {
      LOG_INFO(Log(), "GetUser: {}", st.error());
      return st.error();
    }
    auto user = env.verifier()->GetByUserID(found.UserID);
    if (!user) LOG_INFO(Log(), "GetByUserID ({})", user.error());
    return user;
  };
  auto user = lookup();
  if (auto st = utils::LeaveCritical(lock); !st)
    LOG_ERROR(Log(), "unlock db.DBCritical, {}", st.error());
  return user;
}

Result<std::unique_ptr<EncryptedChannel>> SrpHandshake(std::string_view data, ChannelPipe& channel,
                                                       const PipeEnv& env, EphemeralPool* pool) {
  const EphemeralPool::Busy running(pool);  // no refill beside a sign-in
  auto user = syncData(data, channel, env);
  if (!user) return user.error();

  // Both values are ours or the directory's; a verifier that does not read gives a run
  // without B, which fails at the key and is answered there.
  const auto k = srp::Number::FromHex(srp::kHandshakeMultiplier);
  const auto v = srp::Number::FromHex(user->SrpVerifier);
  const srp::Group& group = *srp::GetGroup(srp::kHandshakeGroup);
  // A ready ephemeral saves the run its slowest step before B; a run that cannot make B (no
  // usable verifier) leaves the pool alone.
  std::optional<srp::Ephemeral> ready;
  if (pool != nullptr && v && !v->IsZero()) ready = pool->Take();
  auto made = ready ? srp::NewSRPServer(group, *v, k, std::move(*ready))
                    : srp::NewSRPServer(group, v ? *v : srp::Number(), k);
  srp::SRP& srp = *made.srp;

  if (auto st = exchangePartialKey(srp, channel); !st) return st.error();
  // The session key needs nothing from message 5, so it is made now, while the client makes
  // its own, rather than after the client's proof has arrived; challengeKey answers with this
  // very outcome (a failure included) once it has read and parsed message 5.
  Result<Bytes> early = srp.Key();
  Status challenged = challengeKey(srp, std::move(early), user->UserID, user->SrpSalt, channel);
  if (!challenged) return challenged.error();
  // The key was made above; the sealing takes (and wipes) this copy of it.
  auto key = srp.Key();
  if (!key) return key.error();
  auto sealing = NewEncryptedChannel(*key);
  SecureZero(*key);
  if (auto st = doubleCheck(channel, sealing); !st) return st.error();
  return std::move(*sealing);
}

}  // namespace q7::ipc
