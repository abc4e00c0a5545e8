// q7-directory-sim: the directory's server for tests and demos. See README.md.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/base/context.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"
#include "tools/q7-directory-sim/ca.h"
#include "tools/q7-directory-sim/control_client.h"
#include "tools/q7-directory-sim/server.h"

namespace {

// Set by SIGINT/SIGTERM and polled by the main thread: nothing else is safe in a handler.
volatile std::sig_atomic_t g_signalled = 0;
extern "C" void OnStopSignal(int) { g_signalled = 1; }

}  // namespace

// Runs one of three subcommands. "ca" and "control" do their work and exit, while "serve" runs
// until it is signalled. Results go to stdout as JSON and errors to stderr, so callers can parse
// stdout.
int main(int argc, char** argv) {
  // Static, so the pointer handed to SetDefault stays valid for as long as main runs.
  static q7::platform::SimulatedHost host(q7::platform::HostRootFromEnvironment());
  q7::platform::Host::SetDefault(&host);
  CLI::App app{"Directory server simulator for the Q7 Identity Agent"};
  // Exactly one subcommand is needed, so after parsing, whatever is neither "control" nor "ca"
  // must be "serve".
  app.require_subcommand(1);

  std::string ca_out;
  std::vector<std::string> names;
  auto* ca = app.add_subcommand("ca", "write a test CA and a server certificate for loopback");
  ca->add_option("--out", ca_out, "folder for ca.pem, ca.key, server.pem, server.key")->required();
  ca->add_option("--name", names, "DNS name or IP address of the server certificate (repeatable)");

  q7::dirsim::SimOptions opts;
  std::string state, cert, key;
  auto* serve = app.add_subcommand("serve", "run the WSS server and the control port");
  serve->add_option("--state", state, "state folder (state.json, received.jsonl)")->required();
  serve->add_option("--cert", cert, "server certificate chain (PEM)")->required();
  serve->add_option("--key", key, "server private key (PEM)")->required();
  serve->add_option("--bind", opts.bind, "address to listen on")->capture_default_str();
  serve->add_option("--port", opts.port, "WSS port, 0 for any free port")->capture_default_str();
  serve->add_option("--control-port", opts.control_port, "control port, 0 for any free port")
      ->capture_default_str();

  std::uint16_t control_port = 0;
  std::string method, path, body;
  auto* control =
      app.add_subcommand("control", "send one request to a running simulator's control port");
  control->add_option("--port", control_port, "the control port `serve` printed")->required();
  control->add_option("method", method, "GET or POST")->required();
  control->add_option("path", path, "for example /devices")->required();
  control->add_option("body", body, "JSON body of a POST");
  std::string body_file;
  control
      ->add_option("--body-file", body_file,
                   "send this file's bytes as the body (PUT /packages/NAME)")
      ->check(CLI::ExistingFile)
      ->excludes(control->get_option("body"));

  // On a usage error or --help this macro returns from main with CLI11's exit code, so the code
  // below sees only complete options.
  CLI11_PARSE(app, argc, argv);

  if (control->parsed()) {
    if (!body_file.empty()) {
      std::ifstream in(body_file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Tests the file stream and not `ss`: copying an empty file puts `ss` into a failed state,
      // although an empty body is valid.
      if (!in) {
        std::cerr << "q7-directory-sim: cannot read " << body_file << "\n";
        return 1;
      }
      body = ss.str();
    }
    auto answer = q7::dirsim::CallControl(control_port, method, path, body);
    if (!answer) {
      std::cerr << "q7-directory-sim: " << answer.error().Message() << "\n";
      return 1;
    }
    // Printed for error statuses too, so the simulator's explanation is not lost when the exit
    // code is 1.
    std::cout << answer->body << std::endl;
    return answer->status == 200 ? 0 : 1;
  }

  if (ca->parsed()) {
    // Without --name the list is empty and GenerateCa uses its loopback defaults.
    auto files = q7::dirsim::GenerateCa(ca_out, names);
    if (!files) {
      std::cerr << "q7-directory-sim: " << files.error().Message() << "\n";
      return 1;
    }
    // "cert" and "key" belong to the server and can be passed straight to "serve"; "ca" is the
    // certificate clients should trust.
    std::cout << nlohmann::json{{"ca", files->ca_cert.string()},
                                {"cert", files->server_cert.string()},
                                {"key", files->server_key.string()}}
                     .dump()
              << std::endl;
    return 0;
  }

  opts.state_dir = state;
  opts.cert = cert;
  opts.key = key;
  std::error_code ec;
  std::filesystem::create_directories(opts.state_dir, ec);
  auto sim = q7::dirsim::DirectorySim::Start(opts);
  if (!sim) {
    std::cerr << "q7-directory-sim: " << sim.error().Message() << "\n";
    return 1;
  }
  // Installed before the ports are printed, so a caller that has read that line can already stop
  // the process cleanly.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  // The one line a caller waits for: where to connect.
  std::cout
      << nlohmann::json{{"port", (*sim)->Port()}, {"control_port", (*sim)->ControlPort()}}.dump()
      << std::endl;
  while (!g_signalled) q7::SleepFor({}, std::chrono::milliseconds(100));
  // The loop above checks the flag every 100 ms, so a stop takes about that long to notice.
  // Returning from main then destroys `sim`.
  return 0;
}
