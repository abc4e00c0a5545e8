/*
 * Plays the agent's end of the pipe. An acceptor thread gives each connection a worker running
 * Serve, which answers requests in a loop and hands "auth" to Handshake; that reads the remaining
 * sign-in frames from the same channel and returns the session key, with which Serve seals later
 * traffic. Workers share the connection, thread and outcome lists under mu_. Stop ends the
 * acceptor first, then closes the connections to release workers blocked in a read.
 */
#include "tools/q7-logon/testing/fake_agent.h"

#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/envelope.h"
#include "lib/srp/srp.h"

namespace q7::logon::testing {
namespace {

using json = nlohmann::json;

// The server side of one "auth" exchange; the session key on success.
Result<Bytes> Handshake(const std::map<std::string, FakeUser>& users, std::string_view data,
                        ipc::ChannelPipe& ch) {
  auto reply = [&](const ipc::ResponseWithError& r) {
    (void)ch.Write(*ipc::EncodeResponseWithError(r));
  };
  // Reads the next handshake message. The caller passes that step's own response, so a failure is
  // answered here and the caller only has to return the error.
  auto read = [&](ipc::ResponseWithError& r) -> Result<json> {
    auto frame = ch.Read();
    if (!frame || !*frame) {
      r.SetErrorCode(ipc::kCodeInternal, "read request failed");
      reply(r);
      return Error("read request failed");
    }
    json j = json::parse(**frame, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      r.SetErrorCode(ipc::kCodeBadRequest, "parse request failed");
      reply(r);
      return Error("parse request failed");
    }
    return j;
  };

  ipc::ResponseWithError r1;
  json req = json::parse(data, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("username")) {
    r1.SetErrorCode(ipc::kCodeBadRequest, "parse request failed");
    reply(r1);
    return Error("parse request failed");
  }
  auto it = users.find(req.value("username", ""));
  if (it == users.end()) {
    r1.SetErrorCode(ipc::kCodeUserRefused, "request server failed");
    reply(r1);
    return Error("user forbidden");
  }
  const FakeUser& u = it->second;
  if (u.status == "Disabled") {
    r1.SetErrorCode(ipc::kCodeUserDisabled, "user disabled");
    reply(r1);
    return Error("user disabled");
  }
  auto salt = srp::NumberFromString(u.salt_hex)->ToBytes();
  r1.success = true;
  r1.SetBytes("s_base64", std::span<const std::uint8_t>(salt));
  r1.SetString("user_id", u.user_id);
  r1.SetString("hash_type", "pbkdf2-sha256");
  // The client derives its secret with this count, so it must be the one the stored verifier was
  // made with.
  r1.SetString("hash_meta", fmt::format("iterations={}", u.iterations));
  reply(r1);

  auto made =
      srp::NewSRPServer(*srp::GetGroup(srp::kHandshakeGroup), *srp::Number::FromHex(u.verifier_hex),
                        *srp::Number::FromHex(srp::kHandshakeMultiplier));
  srp::SRP& srp = *made.srp;

  ipc::ResponseWithError r2;
  auto m3 = read(r2);
  if (!m3) return m3.error();
  auto a = Base64Decode(m3->value("A_base64", ""));
  if (!a || !srp.SetOthersPublic(srp::Number::FromBytes(*a))) {
    r2.SetErrorCode(ipc::kCodeInternal, "set partial key failed");
    reply(r2);
    return Error("invalid public exponent");
  }
  r2.success = true;
  r2.SetBytes("B_base64", std::span<const std::uint8_t>(srp.EphemeralPublic()->ToBytes()));
  reply(r2);

  ipc::ResponseWithError r3;
  auto m5 = read(r3);
  if (!m5) return m5.error();
  auto key = srp.Key();
  // The proof covers the directory ID, not the typed name: for "alice" it is "u-alice", which the
  // client learned from the first reply.
  auto m = srp.M(salt, u.user_id);
  auto proof = Base64Decode(m5->value("M_base64", ""));
  // A wrong password shows up here: it leads the client to a different key, so its proof does not
  // match.
  if (!key || !m || !proof || !srp.GoodClientProof(*proof)) {
    r3.SetErrorCode(ipc::kCodeChallengeFailed, "challenge failed");
    reply(r3);
    return Error("srp_server GoodClientProof failed");
  }
  r3.success = true;
  r3.SetBytes("server_M_base64", std::span<const std::uint8_t>(*m));
  reply(r3);

  ipc::ResponseWithError r4;
  auto m7 = read(r4);
  if (!m7) return m7.error();
  if (!m7->value("check", false)) {
    r4.SetErrorCode(ipc::kCodeInternal, "srp validation failed");
    reply(r4);
    return Error("Client check srp failed");
  }
  r4.success = true;
  reply(r4);
  return *key;
}

}  // namespace

Status FakeAgent::Start(std::string_view pipe_name) {
  auto l = ipc::Listen(pipe_name);
  if (!l) return l.error();
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      // Fails once Stop has closed the listener, which ends this thread.
      auto conn = listener_->Accept();
      if (!conn) return;
      // Shared by conns_ and the worker, so Stop can close the connection while Serve is still
      // using it.
      std::shared_ptr<platform::PipeConnection> c = std::move(*conn);
      MutexLock lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(*c); });
    }
  });
  return {};
}

void FakeAgent::Stop() {
  if (!listener_) return;
  (void)listener_->Close();
  // Once the acceptor has ended, no connection or worker can be added behind the lists taken
  // below.
  acceptor_.join();
  // The threads are moved out under the lock but joined without it: a finishing worker needs mu_
  // in Record, so joining under the lock would deadlock.
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  listener_.reset();
}

void FakeAgent::Record(std::string outcome) {
  MutexLock lock(mu_);
  outcomes_.push_back(std::move(outcome));
  cv_.notify_all();
}

std::vector<std::string> FakeAgent::Outcomes() const {
  MutexLock lock(mu_);
  return outcomes_;
}

// Has no timeout: it blocks for good if fewer than `n` connections end, and may return more than
// `n` entries.
std::vector<std::string> FakeAgent::WaitOutcomes(std::size_t n) const {
  MutexLock lock(mu_);
  lock.Wait(cv_, [&]() Q7_REQUIRES(mu_) { return outcomes_.size() >= n; });
  return outcomes_;
}

void FakeAgent::Serve(platform::PipeConnection& conn) {
  ipc::ChannelPipe ch(ipc::NewStringIpc(conn, ipc::kFrameDelimiter));
  bool authenticated = false;
  for (;;) {
    auto frame = ch.Read();
    if (!frame) {
      Record(fmt::format("closed unexpectedly ({})", frame.error()));
      break;
    }
    if (!*frame) {
      Record("closed by client");
      break;
    }
    auto req = ipc::ParseRequest(**frame);
    if (!req) {
      (void)ch.Write(*ipc::EncodeResponse(
          ipc::ErrorResponse(ipc::kCodeBadRequest, ipc::kReasonInvalidRequest)));
      continue;
    }
    if (req->action == "auth") {
      // Handshake has already sent its replies, failures included. After a failed sign-in the
      // connection stays open and the client may try again.
      auto key = Handshake(users_, req->data, ch);
      if (key) {
        // Must follow the last handshake reply, which the client still reads in plain text; from
        // here on frames are sealed both ways.
        ch.SetCipher(std::move(*ipc::NewEncryptedChannel(*key)));
        authenticated = true;
      }
      continue;
    }
    ipc::Response resp;
    if (req->action == "echo" || (req->action == "secure_echo" && authenticated)) {
      resp.SetData(true, req->data);
    } else if (req->action == "secure_echo") {
      resp = ipc::ErrorResponse(ipc::kCodeAuthRequired, ipc::kReasonAuthRequired);
    } else {
      resp = ipc::ErrorResponse(ipc::kCodeBadRequest, ipc::kReasonInvalidRequest);
    }
    // A response that cannot be encoded is answered with an empty frame, so the client is not left
    // waiting.
    auto encoded = ipc::EncodeResponse(resp);
    (void)ch.Write(encoded ? *encoded : "");
  }
  (void)conn.Close();
}

}  // namespace q7::logon::testing
