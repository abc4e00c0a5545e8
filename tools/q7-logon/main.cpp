// q7-logon: the logon component's side of the service pipe, from the command line.
//   q7-logon [--host-root DIR] [--pipe NAME] [--user NAME [--password-stdin | --password-fd N]]
//            [ACTION[=JSON]]...
//   q7-logon verifier --user-id ID [--password-stdin | --password-fd N] [--iterations N]
//   q7-logon activate --user NAME [--password-fd N] [--iterations N] [--lang L]
//   q7-logon reset-password --user NAME [--password-fd N] [--lang L]
//   q7-logon regen-otp --user NAME [--lang L]
// Passwords and one-time codes are read from standard input or a file descriptor (one per
// line, never echoed on a terminal), never from the command line. Every reply is printed as
// one JSON line. Exit status: 0 when every reply succeeded; the reply's error code (1-10) when
// one failed, 11 when it failed without a code; 20 when the pipe, the input or the exchange
// itself failed.
#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/bytes.h"
#include "tools/q7-logon/logon_client.h"

namespace {

using json = nlohmann::json;
using q7::logon::Reply;

constexpr int kExitNoCode = 11;
constexpr int kExitFailure = 20;

int FailedReply(std::string_view what, const Reply& r) {
  std::cerr << fmt::format("q7-logon: {} failed: code {}, reason \"{}\"\n", what, r.code, r.reason);
  return r.code >= 1 && r.code <= 10 ? r.code : kExitNoCode;
}

int Fail(std::string_view what, const q7::Error& err) {
  std::cerr << fmt::format("q7-logon: {}: {}\n", what, err);
  return kExitFailure;
}

// A secret line read from a descriptor: echo is off while a terminal is read, the text is
// wiped when the holder goes.
class SecretLine {
 public:
  ~SecretLine() { q7::SecureZero(text); }
  std::string text;
};

// Reads one line (without its line end) byte by byte, so nothing beyond it is consumed.
bool ReadLine(int fd, std::string_view prompt, SecretLine& out) {
  const bool tty = ::isatty(fd) == 1;
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(fd, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  out.text.reserve(256);
  bool got = false;
  for (char c; ::read(fd, &c, 1) == 1;) {
    got = true;
    if (c == '\n') break;
    out.text.push_back(c);
  }
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
  return got;
}

void Print(const Reply& r) { std::cout << r.json << std::endl; }

// "ACTION" or "ACTION=JSON" of the command line: the action and its data ("{}" when absent).
std::pair<std::string, std::string> SplitRequest(const std::string& req) {
  const auto eq = req.find('=');
  return {req.substr(0, eq), eq == std::string::npos ? "{}" : req.substr(eq + 1)};
}

// Sends one action, prints its reply; the exit status when it failed.
std::optional<int> Step(q7::logon::Client& c, std::string_view action, const json& data,
                        Reply& reply) {
  auto r = c.Send(action, data.dump());
  if (!r) return Fail(action, r.error());
  Print(*r);
  if (!r->success) return FailedReply(action, *r);
  reply = std::move(*r);
  return std::nullopt;
}

json DataOf(const Reply& r) { return json::parse(r.json).value("data", json::object()); }

q7::Result<std::unique_ptr<q7::logon::Client>> ConnectTo(const std::string& pipe) {
  return q7::logon::Client::Connect(pipe);
}

// The user ID of a name that still has to set a first password.
std::variant<std::string, int> PendingUser(q7::logon::Client& c, const std::string& user) {
  Reply r;
  if (auto st = Step(c, "user_get_password_pending_info", json{{"username", user}}, r)) return *st;
  const json data = DataOf(r);
  if (!data.value("exists", false)) {
    std::cerr << fmt::format("q7-logon: {} has no password to set\n", user);
    return kExitNoCode;
  }
  return data.value("user_id", std::string());
}

int RegenFor(q7::logon::Client& c, const std::string& user_id, const std::string& lang) {
  Reply r;
  json data{{"user_id", user_id}};
  if (!lang.empty()) data["lang"] = lang;
  if (auto st = Step(c, "user_regen_otp", data, r)) return *st;
  if (!DataOf(r).value("success", false)) return FailedReply("user_regen_otp", r);
  return 0;
}

int RegenOtp(q7::logon::Client& c, const std::string& user, const std::string& lang) {
  auto id = PendingUser(c, user);
  if (auto* st = std::get_if<int>(&id)) return *st;
  return RegenFor(c, std::get<std::string>(id), lang);
}

// The new password's verifier and the key material, as "user_activate" and
// "reset_user_password" carry them.
q7::Result<json> NewPasswordFields(std::string_view password, int iterations,
                               std::string_view tenant_rsa_key) {
  auto v = q7::logon::MakeVerifier(password, iterations);
  if (!v) return v.error();
  auto sealed = q7::logon::SealPasswordForTenant(tenant_rsa_key, password);
  if (!sealed) return sealed.error();
  return json{{"srp_verifier", v->srpVerifier},
              {"srp_salt", v->srpSalt},
              {"encrypted_aes_key", sealed->encryptedAesKey},
              {"encrypted_ntpassword", sealed->encryptedNtPassword}};
}

int Activate(q7::logon::Client& c, const std::string& user, int password_fd, int iterations,
             const std::string& lang) {
  auto id = PendingUser(c, user);
  if (auto* st = std::get_if<int>(&id)) return *st;
  const std::string user_id = std::get<std::string>(id);
  if (const int code = RegenFor(c, user_id, lang); code != 0) return code;

  SecretLine otp;
  if (!ReadLine(0, "one-time code: ", otp) || otp.text.empty()) {
    return Fail("activate", q7::Error("no one-time code on standard input"));
  }
  Reply verified;
  if (auto st = Step(c, "user_verify_otp", json{{"user_id", user_id}, {"otp", otp.text}}, verified)) {
    return *st;
  }
  const json vdata = DataOf(verified);
  if (!vdata.value("success", false)) return FailedReply("user_verify_otp", verified);

  SecretLine password;
  if (!ReadLine(password_fd, "new password: ", password) || password.text.empty()) {
    return Fail("activate", q7::Error("no new password on the input"));
  }
  auto fields = NewPasswordFields(password.text, iterations,
                                  vdata.value("tenant_rsa_public_key", std::string()));
  if (!fields) return Fail("activate", fields.error());
  json data = *fields;
  data["user_id"] = user_id;
  data["otp"] = otp.text;
  if (!lang.empty()) data["lang"] = lang;
  Reply done;
  if (auto st = Step(c, "user_activate", data, done)) return *st;
  if (!DataOf(done).value("success", false)) return FailedReply("user_activate", done);
  return 0;
}

// Makes the sign-in's ephemeral while the password is typed; without one the sign-in makes
// its own.
void PrepareSignIn(q7::logon::Client& c) {
  if (auto e = q7::logon::PrepareEphemeral()) c.UseEphemeral(std::move(*e));
}

int ResetPassword(q7::logon::Client& c, const std::string& user, int password_fd,
                  const std::string& lang) {
  SecretLine old_password, new_password;
  PrepareSignIn(c);
  if (!ReadLine(password_fd, "current password: ", old_password) || old_password.text.empty()) {
    return Fail("reset-password", q7::Error("no current password on the input"));
  }
  if (!ReadLine(password_fd, "new password: ", new_password) || new_password.text.empty()) {
    return Fail("reset-password", q7::Error("no new password on the input"));
  }
  auto signin = c.Auth(user, old_password.text, Print);
  if (!signin) return Fail("auth", signin.error());
  if (!signin->success) return FailedReply("auth", *signin);
  const q7::logon::AuthInfo info = c.LastAuthInfo();
  auto iterations = q7::logon::ParseIterations(info.hashMeta);
  if (!iterations) return Fail("reset-password", iterations.error());
  // The agent checks the old verifier it holds against one recomputed from the old password.
  auto old_verifier = q7::logon::VerifierFor(old_password.text, info.salt, *iterations);
  if (!old_verifier) return Fail("reset-password", old_verifier.error());

  Reply key;
  if (auto st = Step(c, "get_tenant_public_key", json::object(), key)) return *st;
  auto fields = NewPasswordFields(new_password.text, *iterations, DataOf(key).value("key", ""));
  if (!fields) return Fail("reset-password", fields.error());
  json data = *fields;
  data["user_id"] = info.userId;
  data["old_srp_verifier"] = *old_verifier;
  if (!lang.empty()) data["lang"] = lang;
  Reply done;
  if (auto st = Step(c, "reset_user_password", data, done)) return *st;
  if (!DataOf(done).value("success", false)) return FailedReply("reset_user_password", done);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Logon component stand-in: authenticates on the agent's pipe and sends actions"};
  app.require_subcommand(0, 1);

  std::string host_root, pipe_name(q7::ipc::kPipeName), user;
  bool password_stdin = false;
  int password_fd = -1;
  std::vector<std::string> requests;
  app.add_option("--host-root", host_root, "Host root of the simulated machine (Q7_HOST_ROOT)");
  app.add_option("--pipe", pipe_name, "Pipe name")->capture_default_str();
  app.add_option("--user", user, "Sign in as this user before sending actions");
  auto* stdin_flag =
      app.add_flag("--password-stdin", password_stdin, "Read the password from the first input line");
  app.add_option("--password-fd", password_fd, "Read the password from this file descriptor")
      ->excludes(stdin_flag);
  app.add_option("requests", requests, "ACTION or ACTION=JSON, sent in order after sign-in");

  auto* verifier = app.add_subcommand("verifier", "Print a fresh salt and verifier as JSON");
  std::string user_id;
  int iterations = 100000;
  verifier->add_option("--user-id", user_id, "Directory user ID")->required();
  verifier->add_option("--iterations", iterations, "PBKDF2 iteration count")
      ->check(CLI::Range(1, q7::logon::kMaxIterations))
      ->capture_default_str();

  std::string lang;
  auto* activate = app.add_subcommand(
      "activate", "First password: code sent and checked (read from standard input), then the new password");
  activate->add_option("--iterations", iterations, "PBKDF2 iteration count of the directory's users")
      ->check(CLI::Range(1, q7::logon::kMaxIterations))
      ->capture_default_str();
  auto* reset = app.add_subcommand(
      "reset-password", "Replace an expired password: current, then new password, one per line");
  auto* regen = app.add_subcommand("regen-otp", "Ask the directory to send a new one-time code");
  for (auto* flow : {activate, reset, regen}) {
    flow->add_option("--user", user, "The name typed at the logon screen")->required();
    flow->add_option("--lang", lang, "Language of the directory's message");
  }
  for (auto* flow : {activate, reset, verifier}) {
    flow->add_option("--password-fd", password_fd, "Read passwords from this descriptor (default: standard input)");
  }
  verifier->add_flag("--password-stdin", password_stdin, "Read the password from standard input (the default)");

  CLI11_PARSE(app, argc, argv);
  const int pw_fd = password_fd >= 0 ? password_fd : 0;

  if (verifier->parsed()) {
    SecretLine password;
    if (!ReadLine(pw_fd, "password: ", password) || password.text.empty()) {
      return Fail("verifier", q7::Error("no password on the input"));
    }
    auto v = q7::logon::MakeVerifier(password.text, iterations);
    if (!v) return Fail("verifier", v.error());
    std::cout << nlohmann::ordered_json{{"srpSalt", v->srpSalt},
                                        {"srpVerifier", v->srpVerifier}}.dump()
              << std::endl;
    return 0;
  }

  if (!host_root.empty()) ::setenv("Q7_HOST_ROOT", host_root.c_str(), 1);
  auto client = ConnectTo(pipe_name);
  if (!client) return Fail("connect", client.error());
  q7::logon::Client& c = **client;

  if (activate->parsed()) return Activate(c, user, pw_fd, iterations, lang);
  if (reset->parsed()) return ResetPassword(c, user, pw_fd, lang);
  if (regen->parsed()) return RegenOtp(c, user, lang);

  if (!user.empty()) {
    SecretLine password;
    PrepareSignIn(c);
    if (!ReadLine(pw_fd, "password: ", password)) {
      return Fail("auth", q7::Error("no password on the input"));
    }
    if (requests.empty()) {
      auto r = c.Auth(user, password.text, Print);
      if (!r) return Fail("auth", r.error());
      if (!r->success) return FailedReply("auth", *r);
    } else {
      // The first request travels with the last handshake message.
      const auto [action, data] = SplitRequest(requests.front());
      auto r = c.AuthThen(user, password.text, action, data, Print);
      if (!r) return Fail("auth", r.error());
      if (!r->auth.success) return FailedReply("auth", r->auth);
      if (!r->first) return Fail(action, q7::Error("no reply"));
      if (!r->first->success) return FailedReply(action, *r->first);
      requests.erase(requests.begin());
    }
  }
  for (const std::string& req : requests) {
    const auto [action, data] = SplitRequest(req);
    auto r = c.Send(action, data);
    if (!r) return Fail(action, r.error());
    Print(*r);
    if (!r->success) return FailedReply(action, *r);
  }
  return 0;
}
