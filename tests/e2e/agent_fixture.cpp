/*
 * Runs the agent, the directory simulator and short-lived helper programs as child processes, all
 * pointed at one host root through Q7_HOST_ROOT. The long-lived ones are held in `agent_` and
 * `sim_`, so the process held there must have ended before another is started. Tests see the
 * effects through the service log, the simulator's control port, the host's accounts and what the
 * helpers print. A helper's output is read to its end before the helper is waited for.
 */
#include "tests/e2e/agent_fixture.h"

#include <signal.h>

#include <cstdio>
#include <iterator>

#include "tests/support/directory_user.h"
#include "tools/q7-directory-sim/control_client.h"

namespace q7::e2e {

AgentFixture::AgentFixture() = default;
AgentFixture::~AgentFixture() = default;

// Covers a test that ended with the agent still running. The wait returns only once the process is
// gone, so it no longer uses the host root when the base fixture is torn down.
void AgentFixture::TearDown() {
  if (agent_.running()) {
    ::kill(agent_.id(), SIGKILL);
    agent_.wait();
  }
  SimFixture::TearDown();
}

void AgentFixture::StartAgent() {
  // The read end is a member so that it outlasts this call; with it closed, the agent's writes to
  // standard output would fail.
  agent_out_ = std::make_unique<bp::ipstream>();
  agent_ = bp::child(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                     bp::std_out > *agent_out_, bp::std_err > bp::null);
}

void AgentFixture::StartAgentKeepingOutput() {
  fs::create_directories(AgentOutput());
  // Opened for appending here: a redirection to a path would write over an earlier run's
  // output from its start.
  FILE* out = std::fopen((AgentOutput() / "agent-stdout.txt").c_str(), "a");
  FILE* err = std::fopen((AgentOutput() / "agent-stderr.txt").c_str(), "a");
  ASSERT_TRUE(out != nullptr && err != nullptr);
  agent_ = bp::child(Q7_AGENT, bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > out,
                     bp::std_err > err);
  // The child has its own copies of the descriptors, so closing these does not end its output.
  std::fclose(out);
  std::fclose(err);
}

fs::path AgentFixture::AgentOutput() const { return root_.Path() / "agent-output"; }

void AgentFixture::KillAgent() {
  ::kill(agent_.id(), SIGKILL);
  // With the exit collected, TearDown finds no running agent and sends no second signal.
  agent_.wait();
}

std::pair<std::chrono::milliseconds, int> AgentFixture::StopAgent() {
  const auto start = Clock::now();
  ::kill(agent_.id(), SIGTERM);
  const bool ended = Eventually([&] { return !agent_.running(); }, 15s);  // scaled
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_TRUE(ended) << "the agent did not end";
  // An agent that outlives the limit is reported with status -1 and left for TearDown to kill.
  if (!ended) return {took, -1};
  agent_.wait();
  return {took, agent_.exit_code()};
}

void AgentFixture::StopAgentCleanly() {
  auto [took, code] = StopAgent();
  // StopAgent waits longer than the 5 s allowed here, so a stop that takes 8 s still fails with
  // its real time and exit code rather than as a hang.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(code, 0);
}

void AgentFixture::StopSimulator() {
  ::kill(sim_.id(), SIGTERM);
  sim_.wait();
}

void AgentFixture::RestartSimulator() {
  // The port is the text after the last ":", so "host:8443" gives "8443".
  const std::string port = server_.substr(server_.rfind(':') + 1);
  const fs::path ca = root_.Path() / "ca";
  sim_again_out_ = std::make_unique<bp::ipstream>();
  sim_ = bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_.Path() / "sim").string(), "--cert",
                   (ca / "server.pem").string(), "--key", (ca / "server.key").string(), "--port",
                   port, "--control-port", std::to_string(control_),
                   bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > *sim_again_out_);
  // Blocks until the simulator prints its first line, taken as the sign that it is up. If its
  // output ends without one, the test fails.
  std::string line;
  ASSERT_TRUE(std::getline(*sim_again_out_, line)) << "the simulator did not come back";
}

void AgentFixture::AddDirectoryUsers(const std::vector<json>& users) {
  // StopSimulator returns only after the process has ended, so the simulator cannot write its
  // state file between the read and the write below.
  StopSimulator();
  const fs::path file = root_.Path() / "sim/state.json";
  json state = json::parse(ReadAll(file));
  for (const auto& u : users) state["users"].push_back(u);
  WriteAll(file, state.dump());
  RestartSimulator();
}

void AgentFixture::Misbehave(const std::string& mode, const std::vector<std::string>& channels) {
  Control("POST", "/misbehave", json{{"mode", mode}, {"channels", channels}});
}

json AgentFixture::Stores() { return Stores({}); }

json AgentFixture::Stores(const std::vector<std::string>& launcher) {
  // The first word becomes the program and the rest its arguments. With an empty `launcher` the
  // dump program itself runs; with {"nsenter", "-m"}, nsenter runs with "-m" and the dump's path.
  std::vector<std::string> command = launcher;
  command.emplace_back(Q7_STORE_DUMP);
  const std::string program = command.front();
  command.erase(command.begin());
  bp::opstream in;
  bp::ipstream out;
  bp::child dump(program, bp::args(command), bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                 bp::std_in<in, bp::std_out> out, bp::std_err > bp::null);
  in << enrolment_["deviceMetaKey"].get<std::string>() << std::endl;
  // Closing the pipe gives the reader its end of input.
  in.pipe().close();
  // Read before the wait: a child blocked on a full pipe would never end.
  const std::string text(std::istreambuf_iterator<char>(out), {});
  dump.wait();
  // Text that is not JSON gives a discarded value instead of an exception; StoreProblems reports
  // it as "no answer".
  return json::parse(text, nullptr, false);
}

json AgentFixture::DirectoryUser(const std::string& id, const std::string& name,
                                 const std::string& password) {
  return q7::testing::ActiveDirectoryUser(Q7_LOGON, root_.Path(), kTenant, kIterations, id, name,
                                          password);
}

LogonRun AgentFixture::SignIn(const std::string& user, const std::string& password,
                              std::vector<std::string> actions) {
  std::vector<std::string> args = {"--user", user, "--password-stdin"};
  args.insert(args.end(), actions.begin(), actions.end());
  bp::opstream in;
  bp::ipstream out;
  // Standard error goes to a file, so standard output is the one pipe to drain and the program
  // cannot block on unread errors.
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

json AgentFixture::AgentStatus() {
  bp::ipstream out;
  bp::child ctl(Q7_AGENTCTL, "status", "--json", bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                bp::std_out > out, bp::std_err > bp::null);
  const std::string text(std::istreambuf_iterator<char>(out), {});
  ctl.wait();
  return json::parse(text, nullptr, false);
}

std::size_t AgentFixture::LogCount(std::string_view text) const {
  const std::string log = ServiceLog();
  std::size_t n = 0;
  // The search resumes one character after each match's start, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

bool AgentFixture::LogHas(std::string_view text) const { return LogCount(text) > 0; }

std::optional<platform::UserAccount> AgentFixture::Account(std::string_view name) {
  auto u = platform::LocalAccounts().GetUser(name);
  // A failed lookup and an absent account look the same to the caller.
  if (!u) return std::nullopt;
  return *u;
}

std::string AgentFixture::FullName(std::string_view name) {
  auto u = Account(name);
  return u ? u->full_name : std::string();
}

// Also false when there is no such account, so a false result alone does not show that the account
// exists and is disabled.
bool AgentFixture::Enabled(std::string_view name) {
  auto u = Account(name);
  return u && (u->flags & platform::kUfAccountDisable) == 0;
}

void AgentFixture::AddLocalAccount(const std::string& name, bool admin, bool enabled) {
  platform::NewUser u;
  u.name = name;
  u.full_name = name;
  if (!enabled) u.flags |= platform::kUfAccountDisable;
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(platform::LocalAccounts().AddUser(u, "Local-Passw0rd!"));
  if (admin) {
    ASSERT_TRUE(platform::LocalAccounts().AddGroupMember("Administrators", name));
  }
}

void AgentFixture::SetDirectoryStatus(const std::string& status) {
  Control("POST", "/devices/status", json{{"id", device_}, {"status", status}});
}

void AgentFixture::Push(const std::string& channel, const json& data) {
  const json body{{"device", device_}, {"channel", channel}, {"data", data}};
  // Calls the control port directly so that a refused push shows the answer and the service log in
  // the failure.
  auto answer = dirsim::CallControl(control_, "POST", "/push", body.dump());
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200) << "push on " << channel << ": " << answer->body << "\n"
                                 << ServiceLog();
}

std::size_t AgentFixture::Attempts() const {
  // The first text also matches the success lines, so those are taken off: one attempt that
  // succeeded logs two lines, and 2 - 1 gives 1. The text "' success" must therefore appear in no
  // other log line.
  return LogCount("connect to server '") - LogCount("' success");
}

std::size_t AgentFixture::ReceivedSince(std::string_view channel,
                                        std::chrono::system_clock::time_point since) {
  // Cut to whole milliseconds, the unit `time` is compared in: for a `since` of 1000.7 ms, a
  // message stamped 1000 still counts.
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

std::vector<std::string> AgentFixture::ActivityEvents() {
  const json answer = Control("GET", "/activity?device=" + device_);
  std::vector<std::string> events;
  for (const auto& a : answer["activities"]) events.push_back(a["event"]);
  return events;
}

std::size_t AgentFixture::LiveConnections() {
  const json answer = Control("GET", "/connections");
  for (const auto& d : answer["devices"]) {
    if (d["device"] == device_) return d["connections"].get<std::size_t>();
  }
  // A device missing from the answer has no connections.
  return 0;
}

std::vector<std::string> StoreProblems(const json& stores) {
  std::vector<std::string> problems;
  if (stores.is_discarded() || stores.contains("error")) {
    problems.push_back("stores not readable: " +
                       (stores.is_discarded() ? "no answer" : stores["error"].dump()));
    return problems;
  }
  const json& v = stores["verifier"];
  const json& r = stores["random"];
  for (const auto& [id, row] : v.items()) {
    // Checked before the rows are compared, because operator[] on a const json requires the key to
    // exist.
    if (!r.contains(id)) {
      problems.push_back(id + ": in the verifier store only");
      continue;
    }
    // A display name may be empty as long as both stores agree, so it is missing from the second
    // list. That list looks at the verifier row alone, where a missing part shows as an empty
    // string.
    for (const char* key : {"username", "displayName", "hashType", "hashMeta"}) {
      if (row[key] != r[id][key])
        problems.push_back(id + ": " + key + " differs between the stores");
    }
    for (const char* key : {"username", "hashType", "hashMeta", "srp", "userStatus"}) {
      if (row[key].get<std::string>().empty()) problems.push_back(id + ": no " + key);
    }
  }
  // Users in both stores were compared above, so only the other direction is left: with {a, b} and
  // {b, c}, the first loop reports a and this one c.
  for (const auto& [id, row] : r.items()) {
    if (!v.contains(id)) problems.push_back(id + ": in the random-key store only");
  }
  return problems;
}

}  // namespace q7::e2e
