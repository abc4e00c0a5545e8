// For end-to-end tests: the agent binary as a process in the installed, enrolled host root of
// SimFixture; the directory simulator stopped and brought back on the same ports with the same
// state, given users in bulk, or told to misbehave; the logon component (q7-logon) run once per
// sign-in; the host's accounts read and set through the host layer; the agent's two credential
// stores read (while it is not running) the way the agent opens them. Every process started here is
// ended by its id; the fixture's host root (and with it every temporary file) is removed when the
// test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts.h"
#include "tests/e2e/waits.h"
#include "tests/support/directory_user.h"
#include "tests/support/sim_fixture.h"

namespace q7::e2e {

using service::testing::Clock;
using service::testing::kTenant;
using service::testing::ReadAll;
using service::testing::WriteAll;
namespace bp = boost::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// True once `pred` holds, polled until `limit` (scaled for this build) has passed.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  return service::testing::Eventually(std::move(pred), Wait(limit));
}

// What one run of q7-logon ended with. Its standard output is not kept: the replies carry the
// r key, which must not reach a test's output.
struct LogonRun {
  int status = -1;
  std::size_t replies = 0;  // lines printed
  std::string err;          // its standard error
};

class AgentFixture : public service::testing::SimFixture {
 protected:
  void TearDown() override {
    if (agent_.running()) {
      ::kill(agent_.id(), SIGKILL);
      agent_.wait();
    }
    SimFixture::TearDown();
  }

  void StartAgent() {
    agent_out_ = std::make_unique<bp::ipstream>();
    agent_ = bp::child(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                       bp::std_out > *agent_out_, bp::std_err > bp::null);
  }
  // The agent with its standard output and error appended to files (tests that read them
  // afterwards): "agent-stdout.txt" and "agent-stderr.txt" in `AgentOutput()`.
  void StartAgentKeepingOutput() {
    fs::create_directories(AgentOutput());
    // Opened for appending here: a redirection to a path would write over an earlier run's
    // output from its start.
    FILE* out = std::fopen((AgentOutput() / "agent-stdout.txt").c_str(), "a");
    FILE* err = std::fopen((AgentOutput() / "agent-stderr.txt").c_str(), "a");
    ASSERT_TRUE(out != nullptr && err != nullptr);
    agent_ = bp::child(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > out,
                       bp::std_err > err);
    std::fclose(out);
    std::fclose(err);
  }
  fs::path AgentOutput() const { return root_.Path() / "agent-output"; }
  // Ends the agent the hard way (a crash, a power cut) and waits for it.
  void KillAgent() {
    ::kill(agent_.id(), SIGKILL);
    agent_.wait();
  }
  // SIGTERM, then the time until the process has ended and its exit status.
  std::pair<std::chrono::milliseconds, int> StopAgent() {
    const auto start = Clock::now();
    ::kill(agent_.id(), SIGTERM);
    const bool ended = Eventually([&] { return !agent_.running(); }, 15s);  // scaled
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(ended) << "the agent did not end";
    if (!ended) return {took, -1};
    agent_.wait();
    return {took, agent_.exit_code()};
  }
  // Stops the agent and checks it ended cleanly within the stop grace period.
  void StopAgentCleanly() {
    auto [took, code] = StopAgent();
    EXPECT_LT(took, 5s);
    EXPECT_EQ(code, 0);
  }

  // The directory goes away (the process ends, its connections drop) and comes back on the
  // same ports with the state it had.
  void StopSimulator() {
    ::kill(sim_.id(), SIGTERM);
    sim_.wait();
  }
  void RestartSimulator() {
    const std::string port = server_.substr(server_.rfind(':') + 1);
    const fs::path ca = root_.Path() / "ca";
    sim_again_out_ = std::make_unique<bp::ipstream>();
    sim_ =
        bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_.Path() / "sim").string(), "--cert",
                  (ca / "server.pem").string(), "--key", (ca / "server.key").string(), "--port",
                  port, "--control-port", std::to_string(control_),
                  bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > *sim_again_out_);
    std::string line;
    ASSERT_TRUE(std::getline(*sim_again_out_, line)) << "the simulator did not come back";
  }

  // Adds `users` (records as POST /users takes them) to the directory in one step: the
  // simulator is stopped, its state file extended and the simulator started again. For
  // thousands of users, where one request each would rewrite the state thousands of times.
  void AddDirectoryUsers(const std::vector<json>& users) {
    StopSimulator();
    const fs::path file = root_.Path() / "sim/state.json";
    json state = json::parse(ReadAll(file));
    for (const auto& u : users) state["users"].push_back(u);
    WriteAll(file, state.dump());
    RestartSimulator();
  }
  // How the directory answers from now on (POST /misbehave): "none", "silent", "garbage" or
  // "cut", for `channels` (every channel when empty).
  void Misbehave(const std::string& mode, const std::vector<std::string>& channels = {}) {
    Control("POST", "/misbehave", json{{"mode", mode}, {"channels", channels}});
  }

  // Both credential stores as q7-e2e-store-dump prints them: {"verifier": {id: row}, "random":
  // {id: row}}, or {"error": ...} when they cannot be opened. The agent must not be running.
  json Stores() {
    bp::opstream in;
    bp::ipstream out;
    bp::child dump(Q7_STORE_DUMP, bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                   bp::std_in<in, bp::std_out> out, bp::std_err > bp::null);
    in << enrolment_["deviceMetaKey"].get<std::string>() << std::endl;
    in.pipe().close();
    const std::string text(std::istreambuf_iterator<char>(out), {});
    dump.wait();
    return json::parse(text, nullptr, false);
  }

  // The directory's record of an active user (display name "Ada Lovelace", privilege
  // "general") whose password is `password`; POST it to /users.
  json DirectoryUser(const std::string& id, const std::string& name, const std::string& password) {
    return q7::testing::ActiveDirectoryUser(Q7_LOGON, root_.Path(), kTenant, kIterations, id, name,
                                            password);
  }

  // Signs `user` in through the service pipe the way the logon screen does, then sends
  // `actions` (ACTION[=JSON] as q7-logon takes them) on the sealed connection.
  LogonRun SignIn(const std::string& user, const std::string& password,
                  std::vector<std::string> actions = {"get_random_key"}) {
    std::vector<std::string> args = {"--user", user, "--password-stdin"};
    args.insert(args.end(), actions.begin(), actions.end());
    bp::opstream in;
    bp::ipstream out;
    const fs::path err = root_.Path() / "logon.err";
    fs::remove(err);  // a redirection does not truncate: no earlier run's text may remain
    bp::child logon(Q7_LOGON, bp::args(args), bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                    bp::std_in<in, bp::std_out> out, bp::std_err > err.string());
    in << password << std::endl;
    in.pipe().close();
    LogonRun run;
    for (std::string line; std::getline(out, line);) ++run.replies;
    logon.wait();
    run.status = logon.exit_code();
    run.err = ReadAll(err);
    return run;
  }

  // The administrator's status view, "q7-agentctl status --json".
  json AgentStatus() {
    bp::ipstream out;
    bp::child ctl(Q7_AGENTCTL, "status", "--json", bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                  bp::std_out > out, bp::std_err > bp::null);
    const std::string text(std::istreambuf_iterator<char>(out), {});
    ctl.wait();
    return json::parse(text, nullptr, false);
  }

  std::size_t LogCount(std::string_view text) const {
    const std::string log = ServiceLog();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }
  bool LogHas(std::string_view text) const { return LogCount(text) > 0; }

  std::optional<platform::UserAccount> Account(std::string_view name) {
    auto u = platform::LocalAccounts().GetUser(name);
    if (!u) return std::nullopt;
    return *u;
  }
  std::string FullName(std::string_view name) {
    auto u = Account(name);
    return u ? u->full_name : std::string();
  }
  bool Enabled(std::string_view name) {
    auto u = Account(name);
    return u && (u->flags & platform::kUfAccountDisable) == 0;
  }
  // A local account of the machine; administrators join "Administrators".
  void AddLocalAccount(const std::string& name, bool admin, bool enabled) {
    platform::NewUser u;
    u.name = name;
    u.full_name = name;
    if (!enabled) u.flags |= platform::kUfAccountDisable;
    ASSERT_TRUE(platform::LocalAccounts().AddUser(u, "Local-Passw0rd!"));
    if (admin) {
      ASSERT_TRUE(platform::LocalAccounts().AddGroupMember("Administrators", name));
    }
  }

  void SetDirectoryStatus(const std::string& status) {
    Control("POST", "/devices/status", json{{"id", device_}, {"status", status}});
  }
  // Sends a message to the agent on its live connection.
  void Push(const std::string& channel, const json& data) {
    const json body{{"device", device_}, {"channel", channel}, {"data", data}};
    auto answer = dirsim::CallControl(control_, "POST", "/push", body.dump());
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << "push on " << channel << ": " << answer->body << "\n"
                                   << ServiceLog();
  }
  // Connection attempts the agent logged ("connect to server 'X'", not its "... success").
  std::size_t Attempts() const { return LogCount("connect to server '") - LogCount("' success"); }
  // Messages of `channel` the directory received at or after `since`.
  std::size_t ReceivedSince(std::string_view channel, std::chrono::system_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
    const json answer =
        Control("GET", "/messages?device=" + device_ + "&channel=" + std::string(channel));
    std::size_t n = 0;
    for (const auto& m : answer["messages"]) {
      if (m["time"].get<std::int64_t>() >= ms) ++n;
    }
    return n;
  }
  // The activity records the directory received from this device, as their texts.
  std::vector<std::string> ActivityEvents() {
    const json answer = Control("GET", "/activity?device=" + device_);
    std::vector<std::string> events;
    for (const auto& a : answer["activities"]) events.push_back(a["event"]);
    return events;
  }
  std::size_t LiveConnections() {
    const json answer = Control("GET", "/connections");
    for (const auto& d : answer["devices"]) {
      if (d["device"] == device_) return d["connections"].get<std::size_t>();
    }
    return 0;
  }

  static constexpr int kIterations = 1000;
  std::unique_ptr<bp::ipstream> agent_out_;
  bp::child agent_;
  std::unique_ptr<bp::ipstream> sim_again_out_;
};

// The problems of two credential stores read by AgentFixture::Stores: a user held by one
// store and not the other, a user whose rows disagree, or a row with a part missing. Empty when
// every stored user is complete and the same in both.
inline std::vector<std::string> StoreProblems(const json& stores) {
  std::vector<std::string> problems;
  if (stores.is_discarded() || stores.contains("error")) {
    problems.push_back("stores not readable: " +
                       (stores.is_discarded() ? "no answer" : stores["error"].dump()));
    return problems;
  }
  const json& v = stores["verifier"];
  const json& r = stores["random"];
  for (const auto& [id, row] : v.items()) {
    if (!r.contains(id)) {
      problems.push_back(id + ": in the verifier store only");
      continue;
    }
    for (const char* key : {"username", "displayName", "hashType", "hashMeta"}) {
      if (row[key] != r[id][key])
        problems.push_back(id + ": " + key + " differs between the stores");
    }
    for (const char* key : {"username", "hashType", "hashMeta", "srp", "userStatus"}) {
      if (row[key].get<std::string>().empty()) problems.push_back(id + ": no " + key);
    }
  }
  for (const auto& [id, row] : r.items()) {
    if (!v.contains(id)) problems.push_back(id + ": in the random-key store only");
  }
  return problems;
}

}  // namespace q7::e2e
