// A fleet of workstations against one directory: N real velmq7ia-service processes, each in a
// host root of its own (its own data folder, accounts, pipe and firmware UUID), against one
// q7-directory-sim on loopback, observed from outside through each agent's state file, its
// account store and /proc.
//
//   0. Floor: one agent alone, staged then approved, measured the same way as the fleet.
//   1. The fleet starts staged; every agent is approved at once; the time until each has
//      connected, then is approved and synchronised (its verifier store holds the directory
//      users that have a local account on its machine, and those accounts carry the
//      directory's full names). CPU and memory of the agents and of the simulator.
//   2. Idle: CPU of the connected fleet and the simulator over a quiet interval.
//   3. The simulator is stopped, kept down long enough for the agents to reach the top of the
//      back-off table, and started again on the same ports with the same state; the time
//      until every agent is connected again, as a histogram by second.
//
// Bounded: at most 500 agents, every wait has a limit and the whole run a global deadline.
// A wait that runs out names the agents that did not get there and what their state file said;
// an agent that exits on its own is reported with its exit status. Every process is ended by
// the driver by pid (also on failure and on Ctrl-C) and the temporary folder is removed.
#include <fmt/core.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "lib/service/state_file.h"
#include "platform/accounts.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using q7::bench::Clock;
using q7::bench::Process;
using q7::bench::ReadAll;
using q7::bench::Seconds;
using q7::service::AgentState;
using namespace std::chrono_literals;

constexpr const char* kTenant = "tenant-fleet";
constexpr int kMaxAgents = 500;

struct Options {
  int agents = 5;
  int users = 50;        // directory users of the tenant
  int accounts = 4;      // of them, local accounts on each machine
  int deadline = 1200;   // seconds, the whole run
  int downSeconds = 15;  // the simulator's time down during the restart
  int idleSeconds = 10;
  std::string jsonOut;
};

// A failure already explained on standard error; unwinding ends every process.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(std::string_view what) {
  std::cerr << "fleet: " << what << "\n";
  throw Failure(std::string(what));
}

template <class T>
T Must(q7::Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::string UserName(int i) { return fmt::format("user{:03}", i); }

struct Agent {
  std::string name;
  fs::path root;
  q7::bench::Enrolment enrolment;
  std::vector<std::string> accounts;  // directory users with a local account on this machine
  Process proc;
  std::optional<AgentState> last;  // the state file as last read
  std::optional<double> mark;      // seconds from the phase's start to reaching its goal
  bool synced = false;

  std::optional<AgentState> State() {
    auto s = q7::service::ReadAgentState(q7::bench::DataFolder(root) / q7::service::kStateFileName);
    if (s && s->has_value()) last = **s;
    return last;
  }
  std::string Describe() const {
    if (!last) return "no state file yet";
    const auto& s = *last;
    return fmt::format(
        "service={} session={} status={} connected={} users={} fails={} backoff={}s last attempt "
        "{} {}",
        s.service, s.session, s.deviceStatus, s.serverConnected,
        s.verifierUsers ? std::to_string(*s.verifierUsers) : "?", s.failCount, s.backoffSeconds,
        s.lastAttempt.outcome, s.lastAttempt.error);
  }
};

struct Usage {
  double cpuSeconds = 0;
  double rssMb = 0, pssMb = 0;
  int threads = 0;
};

Usage UsageOf(const std::vector<pid_t>& pids) {
  Usage u;
  for (pid_t p : pids) {
    const auto s = q7::bench::Sample(p);
    u.cpuSeconds += s.cpuSeconds;
    u.rssMb += s.rssKb / 1024.0;
    u.pssMb += s.pssKb / 1024.0;
    u.threads += s.threads;
  }
  return u;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Fleet {
 public:
  explicit Fleet(const Options& o)
      : o_(o), root_("fleet"), deadline_(Clock::now() + std::chrono::seconds(o.deadline)) {}
  ~Fleet() { EndEverything(); }

  void Run();

 private:
  std::chrono::milliseconds Limit(std::chrono::seconds phase) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(0ms, std::min<std::chrono::milliseconds>(phase, left));
  }
  void Say(const std::string& line) { std::cout << line << "\n" << std::flush; }

  void Directory();
  Agent MakeAgent(const std::string& name, const std::vector<std::string>& accounts);
  void StartAgent(Agent& a);
  void CheckAlive(std::span<Agent> agents);
  // Polls `agents` until `goal` holds for each, marking each one's time from `t0`. Dies naming
  // the agents left when `phase` or the global deadline runs out.
  template <class Goal>
  void AwaitAll(std::span<Agent> agents, std::string_view what, Clock::time_point t0,
                std::chrono::seconds phase, Goal goal);
  bool Synchronised(Agent& a, const AgentState& s);
  void Approve(Agent& a);
  std::vector<pid_t> Pids(std::span<Agent> agents);
  void EndEverything();

  void Solo();
  void Start();
  void ApproveAndSync();
  void Idle();
  void Restart();
  void Finish();

  Options o_;
  q7::bench::TempFolder root_;  // first member: removed after every process in it has ended
  // The driver's own host: it reads each agent's files by their full paths, which any host's
  // files area opens.
  q7::platform::SimulatedHost driver_host_{root_.Path() / "driver"};
  q7::platform::testing::ScopedDefaultHost as_default_{driver_host_};
  Clock::time_point deadline_;
  q7::bench::Simulator sim_;
  std::vector<Agent> solo_;
  std::vector<Agent> agents_;
  json figures_;
  bool simExpected_ = false;  // false while the driver has the simulator stopped on purpose
};

void Fleet::Directory() {
  sim_ = Must(q7::bench::Simulator::Create(root_.Path()), "simulator");
  Must(sim_.Start(), "start the simulator");
  simExpected_ = true;
  Must(sim_.Control("POST", "/tenants", json{{"id", kTenant}}.dump()), "tenant");
  for (int i = 0; i < o_.users; ++i) {
    const std::string n = UserName(i);
    Must(sim_.Control("POST", "/users",
                      json{{"tenant", kTenant},
                           {"id", "id-" + n},
                           {"username", n},
                           {"displayName", "Directory " + n},
                           {"hashType", "pbkdf2-sha256"},
                           {"hashMeta", "iterations=1000"},
                           {"srpVerifier", "abcdef"},
                           {"srpSalt", "0102"},
                           {"userStatus", "Active"},
                           {"privilege", "general"},
                           {"version", 1}}
                          .dump()),
         "directory user");
  }
}

// One machine: a host root with its own firmware UUID, the installation, the enrolment as
// "staged", and local accounts (directory users by name, plus one the directory does not know).
Agent Fleet::MakeAgent(const std::string& name, const std::vector<std::string>& accounts) {
  Agent a;
  a.name = name;
  a.root = root_.Path() / name;
  a.accounts = accounts;
  fs::create_directories(a.root / "facts/wmi");
  const std::size_t h = std::hash<std::string>{}(name);
  const std::string uuid = fmt::format("F1EE7000-0000-4000-8000-{:012X}", h & 0xFFFFFFFFFFFFull);
  Must(q7::bench::WriteAll(a.root / "facts/wmi/Win32_ComputerSystemProduct.json",
                           json::array({json{{"UUID", uuid}}}).dump()),
       "firmware fixture");
  a.enrolment = Must(q7::bench::InstallDevice(a.root, kTenant, sim_.Server()), "install " + name);
  // The machine as after the reboot that follows an installation: the agent goes online at start.
  Must(q7::bench::WriteAll(q7::bench::DataFolder(a.root) / "device_status", "init"),
       "device status of " + name);
  Must(sim_.Control("POST", "/devices", q7::bench::DeviceRecord(a.enrolment, kTenant, "staged")),
       "enrol " + name);
  // The account store of the agent's own host root.
  q7::platform::SimulatedHost host(a.root);
  auto& store = host.accounts();
  std::vector<std::string> local = accounts;
  local.push_back("localonly");
  for (const auto& n : local) {
    q7::platform::NewUser u;
    u.name = n;
    u.full_name = "Local " + n;
    // No password: the driver measures the agent, not the account store's password hashing.
    if (auto st = store.AddUser(u, ""); !st)
      Die(fmt::format("{}: add account {}: {}", name, n, st.error().Message()));
  }
  return a;
}

void Fleet::StartAgent(Agent& a) {
  a.proc = Must(Process::Start(q7::bench::Spawn({q7::bench::AgentProgram()})
                                   .Env("Q7_HOST_ROOT", a.root.string())
                                   .Env("SSL_CERT_FILE", sim_.CaFile().string())
                                   .Err(a.root / "agent.err")),
                "start " + a.name);
}

void Fleet::CheckAlive(std::span<Agent> agents) {
  std::string crashed;
  for (auto& a : agents) {
    if (!a.proc.Running()) {
      crashed += fmt::format("\n  {} (pid {}) ended on its own: {}; {}", a.name, a.proc.Pid(),
                             a.proc.ExitText(), a.Describe());
    }
  }
  if (simExpected_ && !sim_.Proc().Running())
    crashed += "\n  the simulator ended on its own: " + sim_.Proc().ExitText();
  if (!crashed.empty()) Die("crashed:" + crashed);
}

template <class Goal>
void Fleet::AwaitAll(std::span<Agent> agents, std::string_view what, Clock::time_point t0,
                     std::chrono::seconds phase, Goal goal) {
  for (auto& a : agents) a.mark.reset();
  const auto limit = Limit(phase);
  auto nextReport = Clock::now() + 5s;
  std::size_t done = 0;
  const bool all = q7::bench::WaitFor(
      [&] {
        CheckAlive(agents);
        for (auto& a : agents) {
          if (a.mark) continue;
          auto s = a.State();
          // An ended session never dials again until the agent restarts: no point waiting.
          if (s && s->session == q7::service::kSessionEnded) {
            Die(fmt::format("{}: {}'s server session ended: {}", what, a.name, a.Describe()));
          }
          if (s && goal(a, *s)) {
            a.mark = Seconds(Clock::now() - t0);
            ++done;
          }
        }
        if (Clock::now() >= nextReport) {
          Say(fmt::format("  ... {}: {}/{} after {:.0f} s", what, done, agents.size(),
                          Seconds(Clock::now() - t0)));
          nextReport += 5s;
        }
        return done == agents.size();
      },
      limit, 50ms);
  if (all) return;
  if (q7::bench::Interrupted()) Die("interrupted");
  std::string missing;
  for (auto& a : agents) {
    if (!a.mark) missing += fmt::format("\n  {}: {}", a.name, a.Describe());
  }
  Die(fmt::format("{}: {} of {} agents did not get there within {:.0f} s:{}", what,
                  agents.size() - done, agents.size(), Seconds(limit), missing));
}

bool Fleet::Synchronised(Agent& a, const AgentState& s) {
  if (!s.serverConnected || s.deviceStatus != "approved") return false;
  if (s.verifierUsers.value_or(-1) != static_cast<std::int64_t>(a.accounts.size())) return false;
  q7::platform::SimulatedHost host(a.root);
  bool all = true;
  for (const auto& n : a.accounts) {
    auto u = host.accounts().GetUser(n);
    if (!u || u->full_name != "Directory " + n) {
      all = false;
      break;
    }
  }
  return all;
}

void Fleet::Approve(Agent& a) {
  Must(sim_.Control("POST", "/devices/status",
                    json{{"id", a.enrolment.deviceId}, {"status", "approved"}}.dump()),
       "approve " + a.name);
  Must(sim_.Control("POST", "/push",
                    json{{"device", a.enrolment.deviceId},
                         {"channel", "notifyDevice"},
                         {"data", {{"action", "approve"}}}}
                        .dump()),
       "notify " + a.name);
}

std::vector<pid_t> Fleet::Pids(std::span<Agent> agents) {
  std::vector<pid_t> p;
  for (auto& a : agents) p.push_back(a.proc.Pid());
  return p;
}

void Fleet::EndEverything() {
  std::vector<Process*> all;
  for (auto& a : solo_) all.push_back(&a.proc);
  for (auto& a : agents_) all.push_back(&a.proc);
  q7::bench::EndAll(all);
  sim_.Stop();
}

// The floor: one agent with the machine to itself, through the same steps as the fleet.
void Fleet::Solo() {
  std::vector<std::string> accounts;
  for (int j = 0; j < o_.accounts; ++j) accounts.push_back(UserName(j % o_.users));
  solo_.push_back(MakeAgent("solo", accounts));
  Agent& a = solo_.front();
  const auto t0 = Clock::now();
  StartAgent(a);
  AwaitAll(solo_, "solo connected as staged", t0, 120s, [](Agent&, const AgentState& s) {
    return s.serverConnected && s.deviceStatus == "staged";
  });
  const double connected = *a.mark;
  const double cpu0 = q7::bench::Sample(a.proc.Pid()).cpuSeconds;
  const auto t1 = Clock::now();
  Approve(a);
  AwaitAll(solo_, "solo approved and synchronised", t1, 120s,
           [this](Agent& x, const AgentState& s) { return Synchronised(x, s); });
  const auto sample = q7::bench::Sample(a.proc.Pid());
  figures_["solo"] = {{"start_to_connected_s", connected},
                      {"approve_to_synced_s", *a.mark},
                      {"sync_cpu_s", sample.cpuSeconds - cpu0},
                      {"cpu_s", sample.cpuSeconds},
                      {"rss_mb", sample.rssKb / 1024.0}};
  Say(fmt::format(
      "floor, one agent alone: start -> connected {:.2f} s; approve -> synchronised {:.2f} s "
      "({:.2f} s CPU); {:.1f} MB resident",
      connected, *a.mark, sample.cpuSeconds - cpu0, sample.rssKb / 1024.0));
  std::vector<Process*> p{&a.proc};
  q7::bench::EndAll(p);
  if (!a.proc.ExitedCleanly()) Die("the solo agent did not stop cleanly: " + a.proc.ExitText());
}

void Fleet::Start() {
  const auto ti = Clock::now();
  for (int i = 0; i < o_.agents; ++i) {
    std::vector<std::string> accounts;
    for (int j = 0; j < o_.accounts; ++j)
      accounts.push_back(UserName((i * o_.accounts + j) % o_.users));
    agents_.push_back(MakeAgent(fmt::format("agent{:03}", i), accounts));
    if (q7::bench::Interrupted()) Die("interrupted");
    if (Clock::now() > deadline_) Die("the global deadline passed while installing");
    if ((i + 1) % 10 == 0) Say(fmt::format("  ... installed {}/{}", i + 1, o_.agents));
  }
  figures_["install_s"] = Seconds(Clock::now() - ti);
  Say(fmt::format("installed and enrolled {} machines in {:.1f} s (setup, not measured)", o_.agents,
                  Seconds(Clock::now() - ti)));

  const auto t0 = Clock::now();
  for (auto& a : agents_) StartAgent(a);
  AwaitAll(
      agents_, "connected as staged", t0, std::chrono::seconds(120 + o_.agents),
      [](Agent&, const AgentState& s) { return s.serverConnected && s.deviceStatus == "staged"; });
  std::vector<double> t;
  for (auto& a : agents_) t.push_back(*a.mark);
  figures_["start_to_connected_all_s"] = *std::max_element(t.begin(), t.end());
  figures_["start_to_connected_median_s"] = Median(t);
  Say(fmt::format("{} agents started -> all connected as staged: {:.2f} s (median {:.2f} s)",
                  o_.agents, figures_["start_to_connected_all_s"].get<double>(), Median(t)));
}

void Fleet::ApproveAndSync() {
  const auto before = UsageOf(Pids(agents_));
  const double simBefore = q7::bench::Sample(sim_.Proc().Pid()).cpuSeconds;
  const auto t0 = Clock::now();
  for (auto& a : agents_) Approve(a);
  const double issued = Seconds(Clock::now() - t0);
  AwaitAll(agents_, "approved and synchronised", t0, std::chrono::seconds(120 + 2 * o_.agents),
           [this](Agent& a, const AgentState& s) { return Synchronised(a, s); });
  std::vector<double> t;
  for (auto& a : agents_) t.push_back(*a.mark);
  const double all = *std::max_element(t.begin(), t.end());
  const auto after = UsageOf(Pids(agents_));
  const auto sim = q7::bench::Sample(sim_.Proc().Pid());
  const double solo = figures_["solo"]["approve_to_synced_s"];
  const double soloCpu = figures_["solo"]["sync_cpu_s"];
  figures_["approve_to_synced_all_s"] = all;
  figures_["approve_to_synced_median_s"] = Median(t);
  figures_["approve_issue_s"] = issued;
  figures_["sync_cpu_agents_s"] = after.cpuSeconds - before.cpuSeconds;
  figures_["sync_cpu_sim_s"] = sim.cpuSeconds - simBefore;
  figures_["cpu_agents_total_s"] = after.cpuSeconds;
  figures_["cpu_sim_total_s"] = sim.cpuSeconds;
  figures_["rss_agents_total_mb"] = after.rssMb;
  figures_["pss_agents_total_mb"] = after.pssMb;
  figures_["rss_agent_mean_mb"] = after.rssMb / o_.agents;
  figures_["threads_agents_total"] = after.threads;
  figures_["rss_sim_mb"] = sim.rssKb / 1024.0;
  Say(fmt::format(
      "approve all ({} control calls took {:.2f} s) -> all approved and synchronised: {:.2f} s "
      "(median {:.2f} s); one agent alone {:.2f} s -> {:.1f}x",
      2 * o_.agents, issued, all, Median(t), solo, all / solo));
  Say(fmt::format(
      "CPU for the synchronisation: agents {:.2f} s ({:.3f} s each, alone {:.3f} s -> {:.2f}x), "
      "simulator {:.2f} s",
      after.cpuSeconds - before.cpuSeconds, (after.cpuSeconds - before.cpuSeconds) / o_.agents,
      soloCpu, (after.cpuSeconds - before.cpuSeconds) / o_.agents / std::max(soloCpu, 0.01),
      sim.cpuSeconds - simBefore));
  Say(fmt::format("CPU since start: agents {:.1f} s in total, simulator {:.1f} s", after.cpuSeconds,
                  sim.cpuSeconds));
  Say(fmt::format(
      "memory: agents {:.0f} MB resident in total ({:.1f} MB each; proportional {:.0f} MB in "
      "total; "
      "{} threads), simulator {:.1f} MB",
      after.rssMb, after.rssMb / o_.agents, after.pssMb, after.threads, sim.rssKb / 1024.0));
}

void Fleet::Idle() {
  const auto a0 = UsageOf(Pids(agents_));
  const double s0 = q7::bench::Sample(sim_.Proc().Pid()).cpuSeconds;
  const auto t0 = Clock::now();
  // Quiet on purpose; the wait still gives up on an interruption or a crashed agent.
  q7::bench::WaitFor(
      [&] {
        CheckAlive(agents_);
        return false;
      },
      Limit(std::chrono::seconds(o_.idleSeconds)), 200ms);
  if (q7::bench::Interrupted()) Die("interrupted");
  const double secs = Seconds(Clock::now() - t0);
  const auto a1 = UsageOf(Pids(agents_));
  const double s1 = q7::bench::Sample(sim_.Proc().Pid()).cpuSeconds;
  const double agentsPct = (a1.cpuSeconds - a0.cpuSeconds) / secs * 100.0;
  const double simPct = (s1 - s0) / secs * 100.0;
  figures_["idle_seconds"] = secs;
  figures_["idle_cpu_agents_pct"] = agentsPct;
  figures_["idle_cpu_agent_mean_pct"] = agentsPct / o_.agents;
  figures_["idle_cpu_sim_pct"] = simPct;
  figures_["idle_rss_agents_total_mb"] = a1.rssMb;
  Say(fmt::format(
      "idle {:.0f} s: agents {:.2f} % of one core in total ({:.3f} % each), simulator {:.2f} %; "
      "agents {:.0f} MB resident",
      secs, agentsPct, agentsPct / o_.agents, simPct, a1.rssMb));
}

void Fleet::Restart() {
  const std::uint16_t port = sim_.Port(), control = sim_.ControlPort();
  const auto tStop = Clock::now();
  simExpected_ = false;
  sim_.Stop();
  const std::string stopped = sim_.Proc().ExitText();
  AwaitAll(agents_, "noticed the simulator gone", tStop, 60s,
           [](Agent&, const AgentState& s) { return !s.serverConnected; });
  std::vector<double> noticed;
  for (auto& a : agents_) noticed.push_back(*a.mark);
  // Down long enough for the agents to climb the back-off table to its top.
  q7::bench::WaitFor(
      [&] {
        for (auto& a : agents_) {
          if (!a.proc.Running()) CheckAlive(agents_);
        }
        return Clock::now() - tStop >= std::chrono::seconds(o_.downSeconds);
      },
      Limit(std::chrono::seconds(o_.downSeconds + 1)), 100ms);
  if (q7::bench::Interrupted()) Die("interrupted");
  std::map<std::int64_t, int> backoff;
  for (auto& a : agents_) {
    auto s = a.State();
    ++backoff[s ? s->backoffSeconds : -1];
  }
  const double down = Seconds(Clock::now() - tStop);
  const auto a0 = UsageOf(Pids(agents_));
  Must(sim_.Start(port, control), "restart the simulator on the same ports");
  simExpected_ = true;
  const auto tUp = Clock::now();
  AwaitAll(agents_, "connected again", tUp, 120s,
           [](Agent&, const AgentState& s) { return s.serverConnected; });
  std::vector<double> t;
  std::map<int, int> histogram;
  for (auto& a : agents_) {
    t.push_back(*a.mark);
    ++histogram[static_cast<int>(*a.mark)];
  }
  const double all = *std::max_element(t.begin(), t.end());
  const auto a1 = UsageOf(Pids(agents_));
  const auto sim = q7::bench::Sample(sim_.Proc().Pid());
  figures_["restart"] = {{"simulator_stop", stopped},
                         {"noticed_all_s", *std::max_element(noticed.begin(), noticed.end())},
                         {"down_s", down},
                         {"reconnect_all_s", all},
                         {"reconnect_median_s", Median(t)},
                         {"bound_s", 10},
                         {"within_bound", 0},
                         {"reconnect_cpu_agents_s", a1.cpuSeconds - a0.cpuSeconds},
                         {"reconnect_cpu_sim_s", sim.cpuSeconds}};
  int within = 0;
  for (double x : t) within += x <= 10.0 ? 1 : 0;
  figures_["restart"]["within_bound"] = within;
  json hist = json::array();
  for (const auto& [sec, n] : histogram) hist.push_back({{"second", sec}, {"agents", n}});
  figures_["restart"]["histogram"] = hist;
  json bo = json::array();
  for (const auto& [b, n] : backoff) bo.push_back({{"backoff_s", b}, {"agents", n}});
  figures_["restart"]["backoff_at_restart"] = bo;

  Say(fmt::format("simulator stopped ({}); every agent noticed within {:.2f} s; down {:.1f} s",
                  stopped, *std::max_element(noticed.begin(), noticed.end()), down));
  std::string bos;
  for (const auto& [b, n] : backoff) bos += fmt::format(" {}s:{}", b, n);
  Say("back-off of the agents when the simulator came back (seconds:agents):" + bos);
  Say(fmt::format(
      "simulator listening again -> all {} agents connected: {:.2f} s (median {:.2f} s); "
      "{} within the 10 s back-off bound{}",
      o_.agents, all, Median(t), within,
      within == o_.agents
          ? std::string()
          : fmt::format(", the rest at most {:.2f} s over it (dial and preparation)", all - 10.0)));
  Say("reconnections by second after the simulator listened again:");
  const int top = std::max_element(histogram.begin(), histogram.end(), [](auto& x, auto& y) {
                    return x.second < y.second;
                  })->second;
  for (const auto& [sec, n] : histogram) {
    Say(fmt::format("  {:3}-{:<3} s {:4}  {}", sec, sec + 1, n,
                    std::string(std::max(1, n * 50 / top), '#')));
  }
  Say(fmt::format("CPU of the reconnection: agents {:.2f} s, the new simulator {:.2f} s",
                  a1.cpuSeconds - a0.cpuSeconds, sim.cpuSeconds));
}

void Fleet::Finish() {
  CheckAlive(agents_);
  std::vector<Process*> all;
  for (auto& a : agents_) all.push_back(&a.proc);
  simExpected_ = false;
  const auto t0 = Clock::now();
  q7::bench::EndAll(all);
  int clean = 0;
  std::string unclean;
  for (auto& a : agents_) {
    if (a.proc.ExitedCleanly()) ++clean;
    else unclean += fmt::format(" {} ({})", a.name, a.proc.ExitText());
  }
  sim_.Stop();
  figures_["ended_clean"] = clean;
  figures_["stop_all_s"] = Seconds(Clock::now() - t0);
  figures_["simulator_end"] = sim_.Proc().ExitText();
  Say(fmt::format(
      "ended all {} agents by pid in {:.2f} s: {} exited 0 on SIGTERM{}{}; simulator {}", o_.agents,
      Seconds(Clock::now() - t0), clean, unclean.empty() ? "" : ", not cleanly:", unclean,
      sim_.Proc().ExitText()));
  if (clean != o_.agents) Die("not every agent stopped cleanly");
}

void Fleet::Run() {
  figures_["agents"] = o_.agents;
  figures_["users"] = o_.users;
  figures_["accounts_per_agent"] = o_.accounts;
  figures_["load_at_start"] = ReadAll("/proc/loadavg");
  figures_["cores"] = std::thread::hardware_concurrency();
  Say(fmt::format(
      "fleet of {} agents, {} directory users, {} of them with local accounts on each machine; "
      "load average at start {}",
      o_.agents, o_.users, o_.accounts,
      figures_["load_at_start"].get<std::string>().substr(0, 14)));
  Directory();
  Solo();
  Start();
  ApproveAndSync();
  Idle();
  Restart();
  Finish();
  figures_["crashed"] = 0;
  figures_["load_at_end"] = ReadAll("/proc/loadavg");
  if (!o_.jsonOut.empty())
    Must(q7::bench::WriteAll(o_.jsonOut, figures_.dump(2) + "\n"), "write " + o_.jsonOut);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto num = [&](std::string_view key, int& out, int lo, int hi) {
      if (!a.starts_with(key)) return false;
      out = std::atoi(argv[i] + key.size());
      if (out < lo || out > hi) {
        std::cerr << "fleet: " << key << " must be between " << lo << " and " << hi << "\n";
        std::exit(2);
      }
      return true;
    };
    if (num("--agents=", o.agents, 1, kMaxAgents) || num("--users=", o.users, 1, 100000) ||
        num("--accounts=", o.accounts, 0, 100) || num("--deadline=", o.deadline, 10, 24 * 3600) ||
        num("--down-seconds=", o.downSeconds, 0, 600) ||
        num("--idle-seconds=", o.idleSeconds, 1, 3600)) {
      continue;
    }
    if (a.starts_with("--json=")) {
      o.jsonOut = std::string(a.substr(7));
      continue;
    }
    std::cerr << "usage: fleet [--agents=N (1-500)] [--users=N] [--accounts=N per machine] "
                 "[--deadline=S] "
                 "[--down-seconds=S] [--idle-seconds=S] [--json=FILE]\n";
    return 2;
  }
  if (o.accounts > o.users) {
    std::cerr << "fleet: --accounts cannot exceed --users\n";
    return 2;
  }
  q7::bench::InstallInterruptHandler();
  try {
    Fleet f(o);
    f.Run();
  } catch (const Failure&) {
    return 1;  // Die explained; the Fleet's destructor has ended every process and removed the
               // folder
  } catch (const std::exception& e) {
    std::cerr << "fleet: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
