/*
 * Runs account flows as chains of requests to the agent, stopping at the first step that fails or
 * is refused. Send makes one exchange and sorts it into an error, a successful reply or a finished
 * FlowEnd, and the public functions pass either kind of stop straight to their caller. A reply can
 * succeed as a message and still carry a no inside its "data", so the steps check both levels.
 * Requests with a code or verifier are built in SecretObject, the others as ordinary JSON.
 */
#include "lib/logon/flows.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace q7::logon {
namespace {

using json = nlohmann::json;

// A request's "data": a JSON object of string fields written straight into wiped memory, for
// requests that carry a one-time code or a new password's verifier.
class SecretObject {
 public:
  SecretObject() {
    text_.reserve(4096);  // on the heap from the start: no copy left in a small-string buffer
    text_.push_back('{');
  }
  SecretObject& Add(std::string_view key, std::string_view value) {
    // The opening brace is already there, so a length above 1 means an earlier field needs a comma
    // after it: two calls give {"a":"b","c":"d".
    if (text_.size() > 1) text_.push_back(',');
    Quote(key);
    text_.push_back(':');
    Quote(value);
    return *this;
  }
  // Adds the closing brace on each call, so call it once, after the last Add. The returned
  // reference is valid as long as this object.
  const WipingString& Close() {
    text_.push_back('}');
    return text_;
  }

 private:
  void Quote(std::string_view s) {
    text_.push_back('"');
    for (const char c : s) {
      // Plain char may be signed; without the cast, bytes from 0x80 up could compare as below 0x20
      // and be escaped. As it is, UTF-8 sequences pass through unchanged.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        text_.push_back('\\');
        text_.push_back(c);
      } else if (u < 0x20) {
        text_.append(fmt::format("\\u{:04x}", u));
      } else {
        text_.push_back(c);
      }
    }
    text_.push_back('"');
  }
  WipingString text_;
};

// Text that does not parse, or has no "data" object, yields an empty object, so callers' lookups
// fall back to their defaults instead of failing.
json DataOf(const Reply& r) {
  const json j = json::parse(r.json, nullptr, false);
  if (!j.is_object()) return json::object();
  auto d = j.find("data");
  return d != j.end() && d->is_object() ? *d : json::object();
}

// One step of a flow: its reply when it succeeded, else how the flow ends.
struct Step {
  std::optional<Reply> ok;
  FlowEnd end;
};

Result<Step> Send(Client& c, Prompter& p, std::string_view action, std::string_view data) {
  auto r = c.Send(action, data);
  if (!r) return Wrapf(r.error(), "{}: {}", action, r.error());
  // The prompter sees the reply before it is moved into the step, and sees refusals as well as
  // successes.
  p.Replied(*r);
  Step s;
  if (r->success) {
    s.ok = std::move(*r);
  } else {
    s.end = FlowEnd{false, std::string(action), std::move(*r), {}};
  }
  return s;
}

FlowEnd Said(std::string_view action, Reply reply, std::string why) {
  return FlowEnd{false, std::string(action), std::move(reply), std::move(why)};
}

// No answer and an empty answer both become an error, which ends the flow as not carried out
// rather than as refused.
Result<WipingString> AskFor(Prompter& p, Secret what, std::string_view missing) {
  WipingString answer;
  answer.reserve(256);
  if (!p.Ask(what, answer) || answer.empty()) return Error(std::string(missing));
  return answer;
}

// The user ID of a name that still has to set a first password, or how the flow ends.
Result<std::variant<std::string, FlowEnd>> PendingUser(Client& c, Prompter& p,
                                                       std::string_view user) {
  constexpr std::string_view kAction = "user_get_password_pending_info";
  auto s = Send(c, p, kAction, json{{"username", user}}.dump());
  if (!s) return s.error();
  if (!s->ok) return s->end;
  const json data = DataOf(*s->ok);
  // A missing "exists" counts as no.
  if (!data.value("exists", false)) {
    return Said(kAction, std::move(*s->ok), fmt::format("{} has no password to set", user));
  }
  return data.value("user_id", std::string());
}

// A reply such as {"success":true,"data":{"success":false}} passes Send but ends the flow here,
// with `done` false and an empty `why`.
Result<FlowEnd> RegenFor(Client& c, Prompter& p, const std::string& user_id,
                         std::string_view lang) {
  constexpr std::string_view kAction = "user_regen_otp";
  json data{{"user_id", user_id}};
  if (!lang.empty()) data["lang"] = lang;
  auto s = Send(c, p, kAction, data.dump());
  if (!s) return s.error();
  if (!s->ok) return s->end;
  if (!DataOf(*s->ok).value("success", false)) return Said(kAction, std::move(*s->ok), {});
  return FlowEnd{true, {}, {}, {}};
}

// The new password's verifier and key material, as "user_activate" and "reset_user_password"
// carry them.
Status AddNewPassword(SecretObject& data, std::string_view password, int iterations,
                      std::string_view tenant_rsa_key) {
  // Both results are made before the first Add, so a failure leaves `data` without any of these
  // fields.
  auto v = MakeVerifier(password, iterations);
  if (!v) return v.error();
  auto sealed = SealPasswordForTenant(tenant_rsa_key, password);
  if (!sealed) return sealed.error();
  data.Add("srp_verifier", v->srpVerifier)
      .Add("srp_salt", v->srpSalt)
      .Add("encrypted_aes_key", sealed->encryptedAesKey)
      .Add("encrypted_ntpassword", sealed->encryptedNtPassword);
  return {};
}

// The last step of a flow: its reply's "success" decides.
Result<FlowEnd> Finish(Client& c, Prompter& p, std::string_view action, const WipingString& data) {
  auto s = Send(c, p, action, data);
  if (!s) return s.error();
  if (!s->ok) return s->end;
  if (!DataOf(*s->ok).value("success", false)) return Said(action, std::move(*s->ok), {});
  return FlowEnd{true, {}, {}, {}};
}

}  // namespace

Result<FlowEnd> RegenOtp(Client& c, Prompter& p, std::string_view user, std::string_view lang) {
  auto id = PendingUser(c, p, user);
  if (!id) return id.error();
  // The variant holds a FlowEnd when the lookup said no; otherwise it holds the user ID.
  if (auto* end = std::get_if<FlowEnd>(&*id)) return std::move(*end);
  return RegenFor(c, p, std::get<std::string>(*id), lang);
}

Result<FlowEnd> Activate(Client& c, Prompter& p, std::string_view user, int iterations,
                         std::string_view lang) {
  auto id = PendingUser(c, p, user);
  if (!id) return id.error();
  if (auto* end = std::get_if<FlowEnd>(&*id)) return std::move(*end);
  const std::string user_id = std::get<std::string>(*id);
  // The new code is requested before the person is asked to type one.
  auto regen = RegenFor(c, p, user_id, lang);
  // Passes on both an error and a refusal; the flow goes on only with `done` set.
  if (!regen || !regen->done) return regen;

  auto otp = AskFor(p, Secret::kOneTimeCode, "no one-time code given");
  if (!otp) return otp.error();
  constexpr std::string_view kVerify = "user_verify_otp";
  // The check needs an object of its own, because Close ends the one it is called on. The code
  // itself is kept, as the last request carries it again.
  SecretObject check;
  check.Add("user_id", user_id).Add("otp", *otp);
  auto verified = Send(c, p, kVerify, check.Close());
  if (!verified) return verified.error();
  if (!verified->ok) return verified->end;
  const json vdata = DataOf(*verified->ok);
  if (!vdata.value("success", false)) return Said(kVerify, std::move(*verified->ok), {});

  auto password = AskFor(p, Secret::kNewPassword, "no new password given");
  if (!password) return password.error();
  SecretObject data;
  // The key that seals the password arrives in the reply to the code check, so this cannot run any
  // earlier.
  if (auto st = AddNewPassword(data, *password, iterations,
                               vdata.value("tenant_rsa_public_key", std::string()));
      !st) {
    return st.error();
  }
  data.Add("user_id", user_id).Add("otp", *otp);
  if (!lang.empty()) data.Add("lang", lang);
  return Finish(c, p, "user_activate", data.Close());
}

Result<FlowEnd> ResetPassword(Client& c, Prompter& p, std::string_view user,
                              std::string_view lang) {
  // The sign-in's ephemeral is made while the passwords are typed.
  if (auto e = PrepareEphemeral()) c.UseEphemeral(std::move(*e));
  // Both passwords are asked for before anything is sent, so a missing answer ends the flow
  // without a sign-in.
  auto old_password = AskFor(p, Secret::kCurrentPassword, "no current password given");
  if (!old_password) return old_password.error();
  auto new_password = AskFor(p, Secret::kNewPassword, "no new password given");
  if (!new_password) return new_password.error();

  // Auth does not pass through Send above, so the callback is what brings its replies to the
  // prompter.
  auto signin = c.Auth(user, *old_password, [&](const Reply& r) { p.Replied(r); });
  if (!signin) return Wrapf(signin.error(), "auth: {}", signin.error());
  if (!signin->success) return Said("auth", std::move(*signin), {});
  // Filled in by the sign-in just made; it supplies the user ID, the salt and the iteration count
  // used below.
  const AuthInfo info = c.LastAuthInfo();
  auto iterations = ParseIterations(info.hashMeta);
  if (!iterations) return iterations.error();
  // The agent checks the verifier it holds against one recomputed from the current password.
  auto old_verifier = VerifierFor(*old_password, info.salt, *iterations);
  if (!old_verifier) return old_verifier.error();

  auto key = Send(c, p, "get_tenant_public_key", "{}");
  if (!key) return key.error();
  if (!key->ok) return key->end;
  SecretObject data;
  // The new verifier gets a fresh salt but keeps the count: a reported "iterations=100000" gives
  // 100000 for the old verifier and the new one.
  if (auto st = AddNewPassword(data, *new_password, *iterations, DataOf(*key->ok).value("key", ""));
      !st) {
    return st.error();
  }
  data.Add("user_id", info.userId).Add("old_srp_verifier", *old_verifier);
  if (!lang.empty()) data.Add("lang", lang);
  return Finish(c, p, "reset_user_password", data.Close());
}

}  // namespace q7::logon
