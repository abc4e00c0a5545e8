// For end-to-end tests: the agent binary as a process in the installed, enrolled host root of
// SimFixture; the directory simulator stopped and brought back on the same ports with the same
// state, given users in bulk, or told to misbehave; the logon component (q7-logon) run once per
// sign-in; the host's accounts read and set through the host layer; the agent's two credential
// stores read (while it is not running) the way the agent opens them. Every process started here is
// ended by its id; the fixture's host root (and with it every temporary file) is removed when the
// test ends. Its bodies are compiled once, in q7_e2e_fixture (agent_fixture.cpp), which knows
// where the programs it starts are; only what must be a template stays here.
#pragma once

#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accounts.h"
#include "tests/e2e/waits.h"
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
  AgentFixture();
  ~AgentFixture() override;

  void TearDown() override;

  void StartAgent();
  // The agent with its standard output and error appended to files (tests that read them
  // afterwards): "agent-stdout.txt" and "agent-stderr.txt" in `AgentOutput()`.
  void StartAgentKeepingOutput();
  fs::path AgentOutput() const;
  // Ends the agent the hard way (a crash, a power cut) and waits for it.
  void KillAgent();
  // SIGTERM, then the time until the process has ended and its exit status.
  std::pair<std::chrono::milliseconds, int> StopAgent();
  // Stops the agent and checks it ended cleanly within the stop grace period.
  void StopAgentCleanly();

  // The directory goes away (the process ends, its connections drop) and comes back on the
  // same ports with the state it had.
  void StopSimulator();
  void RestartSimulator();

  // Adds `users` (records as POST /users takes them) to the directory in one step: the
  // simulator is stopped, its state file extended and the simulator started again. For
  // thousands of users, where one request each would rewrite the state thousands of times.
  void AddDirectoryUsers(const std::vector<json>& users);
  // How the directory answers from now on (POST /misbehave): "none", "silent", "garbage" or
  // "cut", for `channels` (every channel when empty).
  void Misbehave(const std::string& mode, const std::vector<std::string>& channels = {});

  // Both credential stores as q7-e2e-store-dump prints them: {"verifier": {id: row}, "random":
  // {id: row}}, or {"error": ...} when they cannot be opened. The agent must not be running.
  json Stores();
  // The same, run through `launcher` (a program and its arguments, which then run the reader:
  // nsenter into another mount namespace, for one).
  json Stores(const std::vector<std::string>& launcher);

  // The directory's record of an active user (display name "Ada Lovelace", privilege
  // "general") whose password is `password`; POST it to /users.
  json DirectoryUser(const std::string& id, const std::string& name, const std::string& password);

  // Signs `user` in through the service pipe the way the logon screen does, then sends
  // `actions` (ACTION[=JSON] as q7-logon takes them) on the sealed connection.
  LogonRun SignIn(const std::string& user, const std::string& password,
                  std::vector<std::string> actions = {"get_random_key"});

  // The administrator's status view, "q7-agentctl status --json".
  json AgentStatus();

  std::size_t LogCount(std::string_view text) const;
  bool LogHas(std::string_view text) const;

  std::optional<platform::UserAccount> Account(std::string_view name);
  std::string FullName(std::string_view name);
  bool Enabled(std::string_view name);
  // A local account of the machine; administrators join "Administrators".
  void AddLocalAccount(const std::string& name, bool admin, bool enabled);

  void SetDirectoryStatus(const std::string& status);
  // Sends a message to the agent on its live connection.
  void Push(const std::string& channel, const json& data);
  // Connection attempts the agent logged ("connect to server 'X'", not its "... success").
  std::size_t Attempts() const;
  // Messages of `channel` the directory received at or after `since`.
  std::size_t ReceivedSince(std::string_view channel, std::chrono::system_clock::time_point since);
  // The activity records the directory received from this device, as their texts.
  std::vector<std::string> ActivityEvents();
  std::size_t LiveConnections();

  static constexpr int kIterations = 1000;
  std::unique_ptr<bp::ipstream> agent_out_;
  bp::child agent_;
  std::unique_ptr<bp::ipstream> sim_again_out_;
};

// The problems of two credential stores read by AgentFixture::Stores: a user held by one
// store and not the other, a user whose rows disagree, or a row with a part missing. Empty when
// every stored user is complete and the same in both.
std::vector<std::string> StoreProblems(const json& stores);

}  // namespace q7::e2e
