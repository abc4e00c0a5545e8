// The agent as a user installs it: the real velmq7ia-service against the directory simulator in
// a temporary host root, measured from outside the way an administrator would see it.
//
//   1. Readiness: time from starting the process until its pipe answers "check_master_key",
//      over several starts of an installed, approved agent; beside it, in the same run, the
//      key derivation that opening the SQLCipher verifier store costs (the one expensive key
//      derivation of a start) and where it falls relative to the pipe.
//   2. Idle: resident memory after 30 s idle and connected; CPU time and wake-ups (voluntary
//      and involuntary context switches summed over every thread) per second over that time.
//   3. Synchronisation: 200 local accounts whose directory users the agent does not know yet;
//      time from the directory approving the device until both stores hold 200 users and every
//      account carries its directory full name.
//
// A load driver, not a Google Benchmark loop: each figure is one process's behaviour over
// seconds. Every process it starts is ended by it (SIGTERM, then SIGKILL), and the host root
// is removed, on every exit path.
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "lib/ipc/channel.h"
#include "lib/logon/logon_client.h"
#include "lib/service/state_file.h"
#include "platform/accounts.h"
#include "platform/testing/temp_host_root.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using q7::bench::Clock;
using q7::bench::Ms;
using q7::bench::ProcSample;
using q7::bench::ReadAll;
using q7::bench::Sample;
using q7::bench::StatusField;
using q7::bench::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kTenant = "tenant-bench";
constexpr int kSyncUsers = 200;

[[noreturn]] void Die(std::string_view what) {
  std::cerr << "agent_bench: " << what << "\n";
  throw std::runtime_error(std::string(what));
}

template <class T>
T Must(q7::Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Message()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The simulator and one installed, enrolled device in a fresh host root.
class Setup {
 public:
  Setup() : root_("agent_bench") {
    sim_ = Must(q7::bench::Simulator::Create(root_.Path()), "simulator");
    Must(sim_.Start(), "simulator");
    const auto enrolment =
        Must(q7::bench::InstallDevice(root_.Path(), kTenant, sim_.Server()), "install");
    device_ = enrolment.deviceId;
    Control("POST", "/tenants", json{{"id", kTenant}});
    Must(sim_.Control("POST", "/devices", q7::bench::DeviceRecord(enrolment, kTenant, "approved")),
         "enrol");
  }
  ~Setup() {
    agent_.End();
    sim_.Stop();
  }

  json Control(std::string_view method, std::string_view path, const json& body = {}) {
    return json::parse(
        Must(sim_.Control(method, path, body.is_null() ? "" : body.dump()), "control"));
  }
  fs::path Host(std::string_view name) const { return root_.Path() / name; }
  fs::path Data(std::string_view name = {}) const {
    return q7::bench::DataFolder(root_.Path()) / name;
  }

  Clock::time_point StartAgent() {
    const auto t0 = Clock::now();
    agent_ = Must(q7::bench::Process::Start(q7::bench::Spawn({q7::bench::AgentProgram()})
                                                .Env("Q7_HOST_ROOT", root_.Path().string())
                                                .Env("SSL_CERT_FILE", sim_.CaFile().string())),
                  "start the agent");
    return t0;
  }
  void StopAgent() { agent_.End(); }
  pid_t AgentPid() const { return agent_.Pid(); }

  std::optional<q7::service::AgentState> State() const {
    auto s = q7::service::ReadAgentState(Data(q7::service::kStateFileName));
    if (!s || !s->has_value()) return std::nullopt;
    return **s;
  }

  const std::string& Device() const { return device_; }

 private:
  // Declared first so it is removed last, after every process in it has ended.
  q7::platform::testing::TempHostRoot root_;
  q7::bench::Simulator sim_;
  q7::bench::Process agent_;
  std::string device_;
};

// Whether the agent's pipe answers the read-only check.
bool PipeAnswers() {
  auto c = q7::logon::Client::Connect(q7::ipc::kPipeName);
  if (!c) return false;
  auto r = (*c)->Send("check_master_key", "");
  return r && r->success;
}

// SQLCipher 4's default key derivation, as the verifier store's connection does it once per
// opening: PBKDF2-HMAC-SHA512, 256,000 iterations, 16-byte salt, 32-byte key.
double KeyDerivationMs() {
  unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char key[32];
  const std::string pass(64, 'k');
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, sizeof salt, 256'000,
                      EVP_sha512(), sizeof key, key);
    runs.push_back(Ms(Clock::now() - t));
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// Per-thread wake-ups over an interval, by thread name, for the diagnosis of idle costs.
std::map<std::string, long long> ThreadSwitches(pid_t pid) {
  std::map<std::string, long long> out;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    const std::string t = ReadAll(task.path() / "status");
    std::string name = ReadAll(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[fmt::format("{} [{}]", name, task.path().filename().string())] =
        StatusField(t, "voluntary_ctxt_switches") + StatusField(t, "nonvoluntary_ctxt_switches");
  }
  return out;
}

// Where the resident set lies, by mapping: every file-backed mapping summed under its file's
// name, anonymous memory under its kind (heap, thread stacks and other anonymous mappings), the
// largest first. Shows what a change to the agent's link or its start-up saves.
void ResidentBreakdown(pid_t pid, std::size_t top) {
  const std::string smaps = ReadAll(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long long> byName;
  std::string current;
  std::size_t pos = 0;
  while (pos < smaps.size()) {
    auto end = smaps.find('\n', pos);
    if (end == std::string::npos) end = smaps.size();
    const std::string_view line(smaps.data() + pos, end - pos);
    pos = end + 1;
    // A mapping's header line starts with its address range "start-end ".
    const auto dash = line.find('-');
    if (dash != std::string_view::npos && dash > 0 && line.find(' ') > dash &&
        line.substr(0, dash).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      // Fields: range, perms, offset, dev, inode, then the optional name.
      std::size_t field = 0, i = 0;
      while (i < line.size() && field < 5) {
        while (i < line.size() && line[i] != ' ') ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        ++field;
      }
      std::string name(line.substr(std::min(i, line.size())));
      if (name.empty()) name = "[anonymous]";
      else if (name.starts_with("/")) name = fs::path(name).filename().string();
      current = name;
      continue;
    }
    if (line.starts_with("Rss:"))
      byName[current] += std::atoll(std::string(line.substr(4)).c_str());
  }
  std::vector<std::pair<long long, std::string>> sorted;
  long long total = 0;
  for (const auto& [name, kb] : byName) {
    sorted.emplace_back(kb, name);
    total += kb;
  }
  std::sort(sorted.rbegin(), sorted.rend());
  std::cout << fmt::format("resident set by mapping ({:.1f} MB in all):", total / 1024.0);
  long long rest = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i < top) std::cout << fmt::format(" {}={:.2f}", sorted[i].second, sorted[i].first / 1024.0);
    else rest += sorted[i].first;
  }
  std::cout << fmt::format(" others={:.2f} MB\n", rest / 1024.0);
}

std::optional<long long> CountRows(const fs::path& file, std::string_view table) {
  sqlite3* db = nullptr;
  std::optional<long long> n;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = fmt::format("SELECT count(*) FROM \"{}\"", table);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

bool Connected(const Setup& s) {
  auto st = s.State();
  return st && st->serverConnected;
}

void Readiness(Setup& s, int starts) {
  std::cout << "== Readiness: process start until the pipe answers ==\n";
  Must(q7::bench::WriteAll(s.Data("device_status"), "init"), "write device_status");
  // A first run takes the master key and creates the stores; the measured starts find an
  // installed, approved agent as it restarts day to day.
  s.StartAgent();
  if (!WaitFor([&] { return Connected(s); }, 30s)) Die("the agent did not connect");
  s.StopAgent();

  std::vector<double> ready, connected, cpu;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = s.StartAgent();
    if (!WaitFor(PipeAnswers, 10s, 1ms)) Die("the pipe did not answer");
    ready.push_back(Ms(Clock::now() - t0));
    cpu.push_back(Sample(s.AgentPid()).cpuSeconds * 1000.0);
    if (!WaitFor([&] { return Connected(s); }, 30s, 5ms)) Die("the agent did not connect");
    connected.push_back(Ms(Clock::now() - t0));
    s.StopAgent();
  }
  // The floor of a start: a program of this tree, linked against the same kind of libraries,
  // started until it has printed its usage and exited.
  std::vector<double> floor;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    auto p = Must(q7::bench::Process::Start(
                      q7::bench::Spawn({q7::bench::InstallProgram(), "--help"}).PipeOut()),
                  "start q7-install");
    Must(p.Output(10s), "q7-install --help");
    floor.push_back(Ms(Clock::now() - t0));
  }
  std::sort(floor.begin(), floor.end());
  std::sort(ready.begin(), ready.end());
  std::sort(connected.begin(), connected.end());
  std::sort(cpu.begin(), cpu.end());
  const double kdf = KeyDerivationMs();
  const double med = ready[ready.size() / 2];
  std::cout << fmt::format(
      "pipe answers after start      median {:8.1f} ms  (min {:.1f}, max {:.1f}, {} starts)\n", med,
      ready.front(), ready.back(), starts);
  std::cout << fmt::format(
      "process start floor           median {:8.1f} ms  (q7-install --help: start, print, exit) -> "
      "{:.1f}x\n",
      floor[floor.size() / 2], med / floor[floor.size() / 2]);
  std::cout << fmt::format(
      "CPU used until then            median {:8.1f} ms  (user and system, all threads; clock-tick "
      "resolution)\n",
      cpu[cpu.size() / 2]);
  std::cout << fmt::format(
      "key derivation alone          {:8.1f} ms  (SQLCipher 4 default PBKDF2-HMAC-SHA512, 256000 "
      "rounds)\n",
      kdf);
  std::cout << fmt::format(
      "pipe answers, derivation excl {:8.1f} ms  (the derivation runs when the verifier store "
      "opens, after the pipe answers: nothing to subtract)\n",
      med);
  std::cout << fmt::format(
      "connected and prepared        median {:8.1f} ms  (includes the derivation {:.1f} ms: {:.1f} "
      "ms without)\n",
      connected[connected.size() / 2], kdf, connected[connected.size() / 2] - kdf);
  // No derivation lies between the start and the pipe, so the budget is the 100 ms alone.
  std::cout << fmt::format(
      "target: ready within 100 ms plus the key derivation on the path (0 ms) -> {} "
      "(median {:.1f} ms, fastest {:.1f} ms)\n\n",
      med <= 100.0 ? "met" : "MISSED", med, ready.front());
}

void Idle(Setup& s, std::chrono::seconds span) {
  std::cout << "== Idle: connected and approved, nothing happening ==\n";
  s.StartAgent();
  if (!WaitFor([&] { return Connected(s); }, 30s)) Die("the agent did not connect");
  std::this_thread::sleep_for(2s);  // the connection's first reports go out
  const pid_t pid = s.AgentPid();
  const ProcSample a = Sample(pid);
  const auto threadsA = ThreadSwitches(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const ProcSample b = Sample(pid);
  const auto threadsB = ThreadSwitches(pid);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = (b.cpuSeconds - a.cpuSeconds) / secs * 100.0;
  const double wakeups = static_cast<double>(b.ctxSwitches - a.ctxSwitches) / secs;
  std::cout << fmt::format(
      "resident memory after {:.0f} s    {:8.1f} MB  (anonymous {:.1f} MB, file-backed {:.1f} MB; "
      "{} threads)\n",
      secs, b.rssKb / 1024.0, b.rssAnonKb / 1024.0, b.rssFileKb / 1024.0, b.threads);
  std::cout << fmt::format(
      "proportional set size         {:8.1f} MB  (shared library pages divided among the processes "
      "mapping them)\n",
      b.pssKb / 1024.0);
  std::cout << fmt::format(
      "CPU while idle                {:8.3f} %   ({:.2f} s of CPU in {:.0f} s)\n", cpu,
      b.cpuSeconds - a.cpuSeconds, secs);
  std::cout << fmt::format(
      "wake-ups while idle           {:8.1f} /s  ({} voluntary, {} involuntary context switches)\n",
      wakeups, b.voluntary - a.voluntary,
      (b.ctxSwitches - a.ctxSwitches) - (b.voluntary - a.voluntary));
  std::cout << "wake-ups per thread:";
  for (const auto& [name, n] : threadsB) {
    auto it = threadsA.find(name);
    const long long d = n - (it == threadsA.end() ? 0 : it->second);
    if (d > 0) std::cout << fmt::format(" {}={:.1f}/s", name, d / secs);
  }
  std::cout << "\n";
  ResidentBreakdown(pid, 16);
  std::cout << fmt::format("targets: memory <= 15 MB -> {}; CPU < 0.5 % -> {}\n\n",
                           b.rssKb / 1024.0 <= 15.0 ? "met" : "MISSED",
                           cpu < 0.5 ? "met" : "MISSED");
  s.StopAgent();
}

void Synchronisation(Setup& s) {
  std::cout << fmt::format(
      "== Synchronisation: {} local accounts, from approval to synchronised ==\n", kSyncUsers);
  auto& accounts = q7::platform::LocalAccounts();
  std::vector<std::string> names;
  for (int i = 0; i < kSyncUsers; ++i) {
    const std::string name = fmt::format("bench{:03}", i);
    names.push_back(name);
    q7::platform::NewUser u;
    u.name = name;
    u.full_name = "Local " + name;
    if (auto st = accounts.AddUser(u, "Local-Pass-" + name); !st)
      Die("add account: " + st.error().Message());
    s.Control("POST", "/users",
              json{{"tenant", kTenant},
                   {"id", "id-" + name},
                   {"username", name},
                   {"displayName", "Directory " + name},
                   {"hashType", "pbkdf2-sha256"},
                   {"hashMeta", "iterations=1000"},
                   {"srpVerifier", "abcdef"},
                   {"srpSalt", "0102"},
                   {"userStatus", "Active"},
                   {"privilege", "general"},
                   {"version", 1}});
  }
  s.Control("POST", "/devices/status", json{{"id", s.Device()}, {"status", "staged"}});
  s.StartAgent();
  if (!WaitFor(
          [&] {
            auto st = s.State();
            return st && st->serverConnected && st->deviceStatus == "staged";
          },
          30s)) {
    Die("the agent did not connect as staged");
  }
  const fs::path io = fmt::format("/proc/{}/io", s.AgentPid());
  const std::string ioBefore = ReadAll(io);
  const auto t0 = Clock::now();
  s.Control("POST", "/devices/status", json{{"id", s.Device()}, {"status", "approved"}});
  s.Control(
      "POST", "/push",
      json{{"device", s.Device()}, {"channel", "notifyDevice"}, {"data", {{"action", "approve"}}}});
  std::optional<Clock::duration> storesAt;
  const bool done = WaitFor(
      [&] {
        if (!storesAt) {
          auto st = s.State();
          auto random = CountRows(s.Data("random.db"), "user");
          if (!st || st->verifierUsers.value_or(0) < kSyncUsers || random.value_or(0) < kSyncUsers)
            return false;
          storesAt = Clock::now() - t0;
        }
        for (const auto& n : names) {
          auto u = accounts.GetUser(n);
          if (!u || u->full_name != "Directory " + n) return false;
        }
        return true;
      },
      120s, 10ms);
  if (!done) Die("the users were not synchronised within 120 s");
  std::cout << fmt::format("approved -> stores hold {} users       {:8.1f} ms\n", kSyncUsers,
                           Ms(*storesAt));
  std::cout << fmt::format("approved -> accounts modified too     {:8.1f} ms\n",
                           Ms(Clock::now() - t0));
  const std::string ioAfter = ReadAll(io);
  const long long wrote = StatusField(ioAfter, "wchar") - StatusField(ioBefore, "wchar");
  const long long calls = StatusField(ioAfter, "syscw") - StatusField(ioBefore, "syscw");
  std::cout << fmt::format(
      "written meanwhile                     {:8.1f} MB in {} write calls ({:.0f} kB per account; "
      "accounts.json is {:.0f} kB)\n\n",
      wrote / 1048576.0, calls, wrote / 1024.0 / kSyncUsers,
      fs::file_size(s.Host("accounts.json")) / 1024.0);
  s.StopAgent();
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = 30, starts = 7;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--idle-seconds=")) idleSeconds = std::atoi(argv[i] + 15);
    else if (a.starts_with("--starts=")) starts = std::max(1, std::atoi(argv[i] + 9));
    else {
      std::cerr << "usage: agent_bench [--idle-seconds=N] [--starts=N]\n";
      return 2;
    }
  }
  q7::bench::InstallInterruptHandler();
  std::cout << "load average at start: " << ReadAll("/proc/loadavg")
            << "cores: " << std::thread::hardware_concurrency() << "\n\n";
  try {
    Setup s;
    Readiness(s, starts);
    Idle(s, std::chrono::seconds(idleSeconds));
    Synchronisation(s);
  } catch (const std::exception&) {
    return 1;  // Die explained; Setup's destructor has ended every process and removed the root
  }
  return 0;
}
