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
#include <fmt/core.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/wiping_allocator.h"
#include "lib/logon/flows.h"
#include "lib/logon/logon_client.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"

namespace {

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

// Reads one line (without its line end) byte by byte, so nothing beyond it is consumed. Echo is
// off while a terminal is read.
bool ReadLine(int fd, std::string_view prompt, q7::WipingString& out) {
  const bool tty = ::isatty(fd) == 1;
  termios saved{};
  if (tty) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(fd, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  out.reserve(256);  // on the heap from the start, where the wiping allocator reaches it
  bool got = false;
  for (char c; ::read(fd, &c, 1) == 1;) {
    got = true;
    if (c == '\n') break;
    out.push_back(c);
  }
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return got;
}

void Print(const Reply& r) { std::cout << r.json << std::endl; }

// "ACTION" or "ACTION=JSON" of the command line: the action and its data ("{}" when absent).
std::pair<std::string, std::string> SplitRequest(const std::string& req) {
  const auto eq = req.find('=');
  return {req.substr(0, eq), eq == std::string::npos ? "{}" : req.substr(eq + 1)};
}

// The flows' questions: one-time codes from standard input, passwords from their descriptor;
// every reply printed.
class LinePrompter final : public q7::logon::Prompter {
 public:
  explicit LinePrompter(int password_fd) : password_fd_(password_fd) {}
  bool Ask(q7::logon::Secret what, q7::WipingString& out) override {
    switch (what) {
      case q7::logon::Secret::kOneTimeCode: return ReadLine(0, "one-time code: ", out);
      case q7::logon::Secret::kCurrentPassword:
        return ReadLine(password_fd_, "current password: ", out);
      case q7::logon::Secret::kNewPassword: return ReadLine(password_fd_, "new password: ", out);
    }
    return false;
  }
  void Replied(const Reply& r) override { Print(r); }

 private:
  const int password_fd_;
};

// The exit status of a flow.
int Ended(std::string_view flow, const q7::Result<q7::logon::FlowEnd>& end) {
  if (!end) return Fail(flow, end.error());
  if (end->done) return 0;
  if (!end->why.empty()) {
    std::cerr << fmt::format("q7-logon: {}\n", end->why);
    return kExitNoCode;
  }
  return FailedReply(end->action, end->reply);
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
  auto* stdin_flag = app.add_flag("--password-stdin", password_stdin,
                                  "Read the password from the first input line");
  app.add_option("--password-fd", password_fd, "Read the password from this file descriptor")
      ->excludes(stdin_flag);
  app.add_option("requests", requests, "ACTION or ACTION=JSON, sent in order after sign-in");

  auto* verifier = app.add_subcommand("verifier", "Print a fresh salt and verifier as JSON");
  std::string user_id;
  int iterations = q7::logon::kDefaultIterations;
  verifier->add_option("--user-id", user_id, "Directory user ID")->required();
  verifier->add_option("--iterations", iterations, "PBKDF2 iteration count")
      ->check(CLI::Range(1, q7::logon::kMaxIterations))
      ->capture_default_str();

  std::string lang;
  auto* activate = app.add_subcommand(
      "activate",
      "First password: code sent and checked (read from standard input), then the new password");
  activate
      ->add_option("--iterations", iterations, "PBKDF2 iteration count of the directory's users")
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
    flow->add_option("--password-fd", password_fd,
                     "Read passwords from this descriptor (default: standard input)");
  }
  verifier->add_flag("--password-stdin", password_stdin,
                     "Read the password from standard input (the default)");

  CLI11_PARSE(app, argc, argv);
  const int pw_fd = password_fd >= 0 ? password_fd : 0;

  if (verifier->parsed()) {
    q7::WipingString password;
    if (!ReadLine(pw_fd, "password: ", password) || password.empty()) {
      return Fail("verifier", q7::Error("no password on the input"));
    }
    auto v = q7::logon::MakeVerifier(password, iterations);
    if (!v) return Fail("verifier", v.error());
    std::cout
        << nlohmann::ordered_json{{"srpSalt", v->srpSalt}, {"srpVerifier", v->srpVerifier}}.dump()
        << std::endl;
    return 0;
  }

  static q7::platform::SimulatedHost host(host_root.empty()
                                              ? q7::platform::HostRootFromEnvironment()
                                              : std::filesystem::path(host_root));
  q7::platform::Host::SetDefault(&host);
  auto client = q7::logon::Client::Connect(pipe_name);
  if (!client) return Fail("connect", client.error());
  q7::logon::Client& c = **client;

  LinePrompter prompter(pw_fd);
  if (activate->parsed()) {
    return Ended("activate", q7::logon::Activate(c, prompter, user, iterations, lang));
  }
  if (reset->parsed())
    return Ended("reset-password", q7::logon::ResetPassword(c, prompter, user, lang));
  if (regen->parsed()) return Ended("regen-otp", q7::logon::RegenOtp(c, prompter, user, lang));

  if (!user.empty()) {
    q7::WipingString password;
    // The sign-in's ephemeral is made while the password is typed.
    if (auto e = q7::logon::PrepareEphemeral()) c.UseEphemeral(std::move(*e));
    if (!ReadLine(pw_fd, "password: ", password)) {
      return Fail("auth", q7::Error("no password on the input"));
    }
    if (requests.empty()) {
      auto r = c.Auth(user, password, Print);
      if (!r) return Fail("auth", r.error());
      if (!r->success) return FailedReply("auth", *r);
    } else {
      // The first request travels with the last handshake message.
      const auto [action, data] = SplitRequest(requests.front());
      auto r = c.AuthThen(user, password, action, data, Print);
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
