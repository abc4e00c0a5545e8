/*
 * Signs a user in to the agent over a pipe with an SRP handshake, then switches the pipe to
 * encryption under the key both sides derived. Client keeps the connection, the channel on it, the
 * parameters of the last sign-in and an optional ephemeral prepared ahead. Replies go through
 * ParseReply, and one that says no comes back as a Reply, while transport, format and proof
 * failures come back as errors. The free functions make the password-derived values, which the
 * handshake and the password-changing flows share. Requests and replies must stay in step on the
 * pipe, so the order of writes and reads matters throughout.
 */
#include "lib/logon/logon_client.h"

#include <fmt/format.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/crypto/cipher.h"
#include "lib/ipc/envelope.h"
#include "lib/srp/srp.h"

namespace q7::logon {
namespace {

using json = nlohmann::json;

Result<json> ParseObject(std::string_view text) {
  // The false argument makes the parser return a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("malformed reply: {}", text);
  return j;
}

// A Base64 value of a handshake reply; a missing or null value reads as empty bytes.
Result<Bytes> BytesField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Bytes{};
  if (!it->is_string()) return Errorf("\"{}\" is not a string", key);
  auto bytes = Base64Decode(it->get<std::string>());
  if (!bytes) return Wrapf(bytes.error(), "\"{}\": {}", key, bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

// A value that is missing or not a string reads as empty, so callers must judge the content
// themselves.
std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const Error& ErrAgentUnreachable() {
  static const Error err("the agent cannot be reached");
  return err;
}

Result<int> ParseIterations(std::string_view meta) {
  constexpr std::string_view kPrefix = "iterations=";
  if (!meta.starts_with(kPrefix)) return Errorf("unsupported hash meta '{}'", meta);
  meta.remove_prefix(kPrefix.size());
  int n = 0;
  auto [end, ec] = std::from_chars(meta.data(), meta.data() + meta.size(), n);
  // The number must fill the rest of the text: "iterations=5000" gives 5000, while
  // "iterations=5000x" stops at the x and fails. The upper bound limits how much PBKDF2 work a
  // reply can ask for.
  if (ec != std::errc() || end != meta.data() + meta.size() || n < 1 || n > kMaxIterations) {
    return Errorf("invalid iteration count '{}'", meta);
  }
  return n;
}

// Gives the SRP private value x: 32 bytes of PBKDF2 with HMAC-SHA256 over password and salt, read
// as a number. The byte form is wiped once the number exists.
Result<srp::Number> DeriveX(std::string_view hash_type, std::string_view hash_meta,
                            std::string_view password, std::span<const std::uint8_t> salt) {
  if (hash_type != kHashType) return Errorf("unsupported hash type '{}'", hash_type);
  auto iterations = ParseIterations(hash_meta);
  if (!iterations) return iterations.error();
  std::uint8_t out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), *iterations, EVP_sha256(), sizeof out,
                        out) != 1) {
    return Error("pbkdf2 failed");
  }
  srp::Number x = srp::Number::FromBytes(out);
  SecureZero(out);
  return x;
}

Result<std::string> VerifierFor(std::string_view password, std::span<const std::uint8_t> salt,
                                int iterations) {
  // The count is put into text form so that ParseIterations applies the same range check as for a
  // count from the agent.
  auto x = DeriveX(kHashType, fmt::format("iterations={}", iterations), password, salt);
  if (!x) return x.error();
  const srp::Group& group = *srp::GetGroup(srp::kHandshakeGroup);
  srp::Number v;
  BN_CTX* ctx = BN_CTX_new();
  // x stands in for the password, so the power g^x mod n is computed in constant time to keep its
  // bits out of the timing.
  BN_set_flags(x->get(), BN_FLG_CONSTTIME);
  const int ok = ctx != nullptr && BN_mod_exp_mont_consttime(v.get(), group.g.get(), x->get(),
                                                             group.n.get(), ctx, nullptr) == 1;
  BN_CTX_free(ctx);
  if (!ok) return Error("verifier: modular exponentiation failed");
  return v.ToHex();
}

Result<Verifier> MakeVerifier(std::string_view password, int iterations) {
  std::uint8_t salt[16] = {};
  // The salt starts as zeros, so at least one draw is made. A draw whose first byte is 0, about
  // one in 256, is repeated, so the salt read as a number still takes 16 bytes.
  while (salt[0] == 0) {
    if (auto st = crypto::RandomBytes(salt); !st) return st.error();
  }
  auto v = VerifierFor(password, salt, iterations);
  if (!v) return v.error();
  Verifier out;
  // All 16 bytes, so a stored salt always has 32 digits (a minimal number form would drop a
  // leading zero digit).
  out.srpSalt = HexEncode(salt);
  out.srpVerifier = std::move(*v);
  return out;
}

// Encrypts the password under a random 32-byte AES key and that key under the tenant's RSA key.
// Both parts are needed to get the password back: the wrapped key comes first in the result, the
// encrypted password second.
Result<SealedPassword> SealPasswordForTenant(std::string_view tenant_rsa_public_key,
                                             std::string_view password) {
  auto der = Base64Decode(tenant_rsa_public_key);
  if (!der) return Error("the tenant's RSA public key is not Base64");
  // d2i_PublicKey moves the pointer it is given past what it read, so it gets a copy. It expects
  // the bare PKCS#1 form of the key.
  const unsigned char* p = der->data();
  EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (pkey == nullptr) return Error("the tenant's RSA public key does not parse");
  std::uint8_t aes[32];
  // From here to the wipe nothing returns early: failures are carried in `st`, `ok` and `box`, so
  // the key objects are freed and the AES key is wiped on every path.
  Status st = crypto::RandomBytes(aes);
  std::vector<std::uint8_t> wrapped;
  EVP_PKEY_CTX* ctx = st ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  std::size_t len = 0;
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, aes, sizeof aes) == 1;
  if (ok) {
    // The call without an output buffer gave the largest possible size; the real call sets `len`
    // to the bytes written, and the second resize trims to that.
    wrapped.resize(len);
    ok = EVP_PKEY_encrypt(ctx, wrapped.data(), &len, aes, sizeof aes) == 1;
    wrapped.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  Result<Bytes> box = ok ? crypto::Encrypt(AsBytes(password), aes)
                         : Result<Bytes>(Error("sealing to the tenant key failed"));
  SecureZero(aes);
  // Checked before `box`, because failed random bytes also leave `box` with the more general
  // sealing error.
  if (!st) return st.error();
  if (!box) return box.error();
  return SealedPassword{Base64Encode(wrapped), Base64Encode(*box)};
}

Result<srp::Ephemeral> PrepareEphemeral() {
  // Must use the same group as authenticate, which puts this value into its own SRP exchange.
  return srp::MakeEphemeral(*srp::GetGroup(srp::kHandshakeGroup));
}

Result<Reply> ParseReply(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return j.error();
  Reply r;
  r.json = std::string(text);
  auto success = j->find("success");
  if (success == j->end() || !success->is_boolean()) return Errorf("malformed reply: {}", text);
  r.success = success->get<bool>();
  // Points into `j`, so it may be used only while `j` lives. An "error" object wins over "data":
  // {"success":false,"data":{"code":5}} gives code 5, but with an "error" object beside it, "data"
  // is not looked at.
  const json* err = nullptr;
  if (auto e = j->find("error"); e != j->end() && e->is_object()) {
    err = &*e;
  } else if (auto d = j->find("data"); d != j->end() && d->is_object() && d->contains("code")) {
    err = &*d;
  }
  if (err != nullptr) {
    auto code = err->find("code");
    if (code != err->end() && code->is_number_integer()) r.code = code->get<int>();
    r.reason = StringField(*err, "reason");
  }
  return r;
}

Client::Client(std::unique_ptr<platform::PipeConnection> conn) : conn_(std::move(conn)) {
  // The channel works over the connection held by conn_, so the destructor drops the channel
  // before it closes the connection.
  channel_ = std::make_unique<ipc::ChannelPipe>(ipc::NewStringIpc(*conn_, ipc::kFrameDelimiter));
}

Client::~Client() {
  channel_.reset();
  if (conn_) (void)conn_->Close();
}

Result<std::unique_ptr<Client>> Client::Connect(std::string_view name) {
  auto conn = ipc::Dial(name);
  if (!conn) return Wrapf(ErrAgentUnreachable(), "{} ({})", ErrAgentUnreachable(), conn.error());
  return std::make_unique<Client>(std::move(*conn));
}

Result<Reply> Client::ReadReply() {
  auto frame = channel_->Read();
  if (!frame) return Wrapf(frame.error(), "read reply ({})", frame.error());
  // A read that succeeds without a frame means the other end has closed.
  if (!*frame) return Wrapf(ErrAgentUnreachable(), "the agent closed the connection");
  return ParseReply(**frame);
}

Result<Reply> Client::Exchange(std::string_view frame) {
  if (auto st = channel_->Write(frame); !st) return Wrapf(st.error(), "send ({})", st.error());
  return ReadReply();
}

Result<Reply> Client::Send(std::string_view action, std::string_view data) {
  auto frame = ipc::EncodeRequest(action, data);
  if (!frame) return frame.error();
  auto reply = Exchange(*frame);
  SecureZero(*frame);  // a request may carry a code or a new password's verifier
  return reply;
}

Result<Reply> Client::Auth(std::string_view username, std::string_view password,
                           const std::function<void(const Reply&)>& on_reply) {
  return authenticate(username, password, on_reply, nullptr);
}

Result<Client::SignedIn> Client::AuthThen(std::string_view username, std::string_view password,
                                          std::string_view action, std::string_view data,
                                          const std::function<void(const Reply&)>& on_reply) {
  SignedIn out;
  // Holds views of the caller's strings and a pointer to `out.first`, so `out` must stay in place
  // until authenticate returns. If the sign-in is refused, `out.first` keeps its default value.
  const Pending then{action, data, &out.first};
  auto auth = authenticate(username, password, on_reply, &then);
  if (!auth) return auth.error();
  out.auth = std::move(*auth);
  return out;
}

// Returns early with the agent's reply whenever that reply says no, so a result without an error
// is not yet a sign-in; callers must test `success`. With `then` set, its request is sent only
// once the agent's proof has held.
Result<Reply> Client::authenticate(std::string_view username, std::string_view password,
                                   const std::function<void(const Reply&)>& on_reply,
                                   const Pending* then) {
  auto step = [&](std::string_view frame) -> Result<Reply> {
    auto r = Exchange(frame);
    if (r && on_reply) on_reply(*r);
    return r;
  };

  // Messages 1 and 2: who we are; the agent answers with salt, user ID and hash parameters.
  auto reply = step(json{{"action", "auth"}, {"data", {{"username", username}}}}.dump());
  if (!reply || !reply->success) return reply;
  // The text has already passed ParseReply, which accepts nothing but a JSON object, so the parse
  // result is used unchecked here and in the later messages.
  auto info = ParseObject(reply->json);
  auto salt = BytesField(*info, "s_base64");
  if (!salt) return salt.error();
  const std::string user_id = StringField(*info, "user_id");
  auth_info_ =
      AuthInfo{*salt, user_id, StringField(*info, "hash_type"), StringField(*info, "hash_meta")};
  // Hash parameters we cannot use end the exchange before A goes out.
  if (auth_info_.hashType != kHashType) {
    return Errorf("unsupported hash type '{}'", auth_info_.hashType);
  }
  if (auto n = ParseIterations(auth_info_.hashMeta); !n) return n.error();

  // Message 3 goes out at once: A needs nothing from the agent. The agent's reply is read only
  // after x and g^x have been made from the password, while the agent was answering.
  const srp::Group& group = *srp::GetGroup(srp::kHandshakeGroup);
  std::optional<srp::Ephemeral> ephemeral = std::move(prepared_);
  // Moving from an optional leaves it engaged, so without the reset the next sign-in would use the
  // moved-from value. An ephemeral serves one handshake.
  prepared_.reset();
  if (!ephemeral) {
    auto made = srp::MakeEphemeral(group);
    if (!made) return made.error();
    ephemeral = std::move(*made);
  }
  const std::string a_frame = json{{"A_base64", Base64Encode(ephemeral->power.ToBytes())}}.dump();
  // Written without `step`, which would wait for the reply at once and lose the overlap with the
  // password work below.
  if (auto st = channel_->Write(a_frame); !st) return Wrapf(st.error(), "send ({})", st.error());

  auto x = DeriveX(auth_info_.hashType, auth_info_.hashMeta, password, *salt);
  if (!x) return x.error();
  auto k = srp::Number::FromHex(srp::kHandshakeMultiplier);
  auto made = srp::NewSRPClient(group, *x, *k, std::move(*ephemeral));
  if (!made.status) return made.status.error();
  srp::SRP& srp = *made.srp;

  // Message 4: B.
  reply = ReadReply();
  if (reply && on_reply) on_reply(*reply);
  if (!reply || !reply->success) return reply;
  auto b = BytesField(*ParseObject(reply->json), "B_base64");
  if (!b) return b.error();
  // The shared key depends on both public values, so B must be set before Key is called.
  if (auto st = srp.SetOthersPublic(srp::Number::FromBytes(*b)); !st) return st.error();

  // Messages 5 and 6: our proof H(A | M | K) for the agent's M.
  auto key = srp.Key();
  if (!key) return key.error();
  // The session key is wiped however the rest of the handshake ends.
  struct WipeKey {
    Bytes& key;
    ~WipeKey() { SecureZero(key); }
  } wipe_key{*key};
  // The value is not needed here, but the proof is built on M, so a failure has to stop the
  // handshake first.
  if (auto m = srp.M(*salt, user_id); !m) return m.error();
  auto proof = srp.ClientProof();
  if (!proof) return proof.error();
  reply = step(json{{"M_base64", Base64Encode(*proof)}}.dump());
  if (!reply || !reply->success) return reply;
  auto server_m = BytesField(*ParseObject(reply->json), "server_M_base64");
  if (!server_m) return server_m.error();
  // A bad proof does not end the exchange yet: the agent is first told with "check" false, and
  // only then does the caller get the error.
  const bool proved = srp.GoodServerProof(*salt, user_id, *server_m);

  // Messages 7 and 8: whether we accept the agent.
  const std::string check = json{{"check", proved}}.dump();
  // The first request rides with the check only on a plain connection: on a sealed one the
  // check still goes out under the old key, and the agent changes keys after reading it.
  const bool ride = then != nullptr && !channel_->Sealed();
  // Also taken when the proof failed with a request waiting, so that request is never sent to an
  // agent that did not prove itself.
  if (!proved || !ride) {
    reply = step(check);
    if (!reply) return reply;
    // Comes before the test of `success`, so a rejected proof is an error whatever the agent
    // replied to the check.
    if (!proved) return Error("agent proof rejected");
    if (!reply->success) return reply;
  }
  // Must come before the key is handed over for the cipher, which leaves this copy zeroed.
  if (observe_key_) observe_key_(*key);
  auto sealing = ipc::NewEncryptedChannel(*key);  // takes the key and zeroes this copy
  if (!sealing) return sealing.error();
  if (!ride) {
    // The check's reply was read under the old state of the channel, so the new cipher goes in
    // after it and before the first request.
    channel_->SetCipher(std::move(*sealing));
    if (then != nullptr) {
      auto first = Send(then->action, then->data);
      if (!first) return first.error();
      if (on_reply) on_reply(*first);
      *then->reply = std::move(*first);
    }
    return reply;
  }

  // The first request, sealed, goes out with the check; the check's reply is still plain.
  auto request = ipc::EncodeRequest(then->action, then->data);
  if (!request) return request.error();
  // Sealed by the new cipher directly, because the channel must stay plain until the check's reply
  // has been read.
  auto box = (*sealing)->Write(*request);
  SecureZero(*request);
  if (!box) return box.error();
  if (auto st = channel_->Write(check); !st) return Wrapf(st.error(), "send ({})", st.error());
  if (auto st = channel_->Write(*box); !st) return Wrapf(st.error(), "send ({})", st.error());
  reply = ReadReply();
  if (reply && on_reply) on_reply(*reply);
  if (!reply) return reply;
  // Two frames went out, so two replies are due. The second is read and dropped, so that the next
  // exchange on this connection does not pick it up as its own.
  if (!reply->success) {
    // The agent read the sealed frame as a plain request and refused it.
    (void)ReadReply();
    return reply;
  }
  // Falls exactly between the two replies: the one just read was plain, the next one is sealed.
  channel_->SetCipher(std::move(*sealing));
  auto first = ReadReply();
  if (!first) return first.error();
  if (on_reply) on_reply(*first);
  *then->reply = std::move(*first);
  // This is the reply to the check. The first request's own result, a refusal included, is in
  // `then->reply`.
  return reply;
}

}  // namespace q7::logon
