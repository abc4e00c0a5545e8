// q7-logon: the logon component's side of the service pipe, from the command line.
//   q7-logon [--host-root DIR] [--pipe NAME] [--user NAME --password-stdin] [ACTION[=JSON]]...
//   q7-logon verifier --user-id ID --password-stdin [--iterations N]
// (--password PW is accepted too, but puts the password in the process list.)
// Every reply is printed as one JSON line. Exit status: 0 when every reply succeeded; the
// reply's error code (1-10) when one failed, 11 when it failed without a code; 20 when the
// pipe or the exchange itself failed.
#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "tools/q7-logon/logon_client.h"

namespace {

constexpr int kExitNoCode = 11;
constexpr int kExitFailure = 20;

int FailedReply(std::string_view what, const q7::logon::Reply& r) {
  std::cerr << fmt::format("q7-logon: {} failed: code {}, reason \"{}\"\n", what, r.code, r.reason);
  return r.code >= 1 && r.code <= 10 ? r.code : kExitNoCode;
}

int Fail(std::string_view what, const q7::Error& err) {
  std::cerr << fmt::format("q7-logon: {}: {}\n", what, err);
  return kExitFailure;
}

// Wipes the passwords it names when main returns, on every path.
struct WipeOnExit {
  std::string& a;
  std::string& b;
  ~WipeOnExit() {
    q7::SecureZero(a);
    q7::SecureZero(b);
  }
};

bool ReadPasswordLine(std::string& out) {
  if (!std::getline(std::cin, out)) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Logon component stand-in: authenticates on the agent's pipe and sends actions"};
  app.require_subcommand(0, 1);

  std::string host_root, pipe_name(q7::ipc::kPipeName), user, password;
  bool password_stdin = false;
  std::vector<std::string> requests;
  app.add_option("--host-root", host_root, "Host root of the simulated machine (Q7_HOST_ROOT)");
  app.add_option("--pipe", pipe_name, "Pipe name")->capture_default_str();
  app.add_option("--user", user, "Sign in as this user before sending actions");
  auto* pw = app.add_option("--password", password, "The user's password");
  app.add_flag("--password-stdin", password_stdin, "Read the password from the first input line")
      ->excludes(pw);
  app.add_option("requests", requests, "ACTION or ACTION=JSON, sent in order after sign-in");

  auto* verifier = app.add_subcommand("verifier", "Print a fresh salt and verifier as JSON");
  std::string user_id, v_password;
  const WipeOnExit wipe{password, v_password};
  bool v_stdin = false;
  int iterations = 100000;
  verifier->add_option("--user-id", user_id, "Directory user ID")->required();
  auto* vpw = verifier->add_option("--password", v_password, "The password");
  verifier->add_flag("--password-stdin", v_stdin, "Read the password from the first input line")
      ->excludes(vpw);
  verifier->add_option("--iterations", iterations, "PBKDF2 iteration count")
      ->check(CLI::Range(1, q7::logon::kMaxIterations))
      ->capture_default_str();

  CLI11_PARSE(app, argc, argv);

  if (verifier->parsed()) {
    if (v_stdin && !ReadPasswordLine(v_password)) {
      return Fail("verifier", q7::Error("no password on standard input"));
    }
    if (v_password.empty()) return Fail("verifier", q7::Error("a password is required"));
    auto v = q7::logon::MakeVerifier(v_password, iterations);
    q7::SecureZero(v_password);
    if (!v) return Fail("verifier", v.error());
    std::cout << nlohmann::ordered_json{{"srpSalt", v->srpSalt},
                                        {"srpVerifier", v->srpVerifier}}.dump()
              << std::endl;
    return 0;
  }

  if (!host_root.empty()) ::setenv("Q7_HOST_ROOT", host_root.c_str(), 1);
  if (password_stdin && !ReadPasswordLine(password)) {
    return Fail("auth", q7::Error("no password on standard input"));
  }
  auto client = q7::logon::Client::Connect(pipe_name);
  if (!client) return Fail("connect", client.error());

  auto print = [](const q7::logon::Reply& r) { std::cout << r.json << std::endl; };
  if (!user.empty()) {
    auto r = (*client)->Auth(user, password, print);
    q7::SecureZero(password);
    if (!r) return Fail("auth", r.error());
    if (!r->success) return FailedReply("auth", *r);
  }
  for (const std::string& req : requests) {
    const auto eq = req.find('=');
    const std::string action = req.substr(0, eq);
    const std::string data = eq == std::string::npos ? "{}" : req.substr(eq + 1);
    auto r = (*client)->Send(action, data);
    if (!r) return Fail(action, r.error());
    print(*r);
    if (!r->success) return FailedReply(action, *r);
  }
  return 0;
}
