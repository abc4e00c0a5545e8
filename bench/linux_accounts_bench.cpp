// 200 directory users applied to 200 accounts of a scratch tree through the Linux host's
// account functions, as the agent does it (the user interface's Create, with full name and
// group, then the checks and Modify of the synchronisation's apply), beside the same shadow-tool
// commands run alone by a plain loop of fork and exec in the same run. Both runs start from the
// same scratch files and must leave the same files behind, which shows the commands were the
// same; the ratio is what the account functions add to the tools. Runs only as root (the tools
// refuse otherwise); nothing outside the scratch trees is touched.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "lib/logger/logger.h"
#include "lib/user/platform/platform.h"
#include "platform/linux/accounts.h"
#include "platform/simulated_host.h"

namespace {

namespace fs = std::filesystem;
namespace lh = q7::platform::linux_host;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 200;
constexpr std::string_view kComment = "Velmora Q7 Identity Agent service account";

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A machine with its system accounts and no user yet.
void MakeTree(const fs::path& root) {
  fs::remove_all(root);
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", shadow = "root:*:19000:0:99999:7:::\n";
  for (int i = 1; i < 30; ++i) {
    passwd += fmt::format("sys{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", i, i, i);
    shadow += fmt::format("sys{}:*:19000:0:99999:7:::\n", i);
  }
  Write(root / "etc/passwd", passwd);
  Write(root / "etc/shadow", shadow);
  Write(root / "etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n");
  Write(root / "etc/gshadow", "root:*::\nsudo:*::\nusers:*::\n");
  Write(root / "etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n");
  Write(root / "etc/default/useradd", "SHELL=/bin/sh\n");
  fs::create_directories(root / "etc/skel");
  fs::create_directories(root / "home");
}

std::string Name(int i) { return fmt::format("user{}", i); }
std::string FullName(int i) { return fmt::format("User Number {}", i); }

// The account functions: what the agent's apply of a new directory user asks of them.
bool ApplyThroughAccounts(const fs::path& root) {
  lh::LinuxAccountsConfig config;
  config.root = root;
  lh::LogindSessions unused;  // no session is asked for
  lh::LinuxAccounts accounts(config, unused);
  q7::user_platform::UserPlatform platform(accounts);
  for (int i = 0; i < kUsers; ++i) {
    q7::user::context::UserCtx u;
    u.Username = Name(i);
    u.DisplayName = FullName(i);
    u.Privilege = "general";
    u.UserStatus = "Active";
    if (!platform.Create(u, "")) return false;
    // The synchronisation's apply of the same user: privilege and enabled state read, then
    // Modify, which finds nothing left to change.
    if (!platform.GetPrivilege(u.Username) || !platform.GetEnabled(u.Username)) return false;
    if (!platform.Modify(u)) return false;
  }
  return true;
}

bool Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char lc[] = "LC_ALL=C";
  char* env[] = {path, lc, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same commands, alone.
bool ApplyWithTools(const fs::path& root) {
  const std::string r = root.string();
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = Name(i);
    if (!Exec({"/usr/sbin/useradd", "--prefix", r, "--no-user-group", "--gid", "users", "--groups",
               "users", "--key", "UID_MIN=1000", "--key", "UID_MAX=60000", "--create-home",
               "--comment", fmt::format(",,,,{}", kComment), "--", name})) {
      return false;
    }
    if (!Exec({"/usr/sbin/usermod", "--prefix", r, "--comment",
               fmt::format("{},,,,{}", FullName(i), kComment), "--", name})) {
      return false;
    }
  }
  return true;
}

std::string Files(const fs::path& root) {
  return ReadAll(root / "etc/passwd") + ReadAll(root / "etc/group") + ReadAll(root / "etc/shadow") +
         ReadAll(root / "etc/gshadow");
}

void BM_Apply200UsersToScratchAccounts(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the shadow tools change account files only as root");
    return;
  }
  const fs::path base = fs::temp_directory_path() / fmt::format("q7_linux_bench_{}", ::getpid());
  const fs::path ours = base / "accounts", tools = base / "tools";
  // The account functions log as in the agent: into a rotating file, not the console, which
  // the logger opens through the process's host.
  fs::create_directories(base);
  static q7::platform::SimulatedHost log_host(base / "host");
  q7::platform::Host::SetDefault(&log_host);
  q7::logger::ResetLogPathAndLogLevel(base / "service.log", base / "component.debug");
  double ours_s = 0, tools_s = 0;
  for (auto _ : state) {
    MakeTree(ours);
    MakeTree(tools);
    // In turn, so that a change of the machine's load falls on both.
    auto t0 = Clock::now();
    const bool a = ApplyThroughAccounts(ours);
    auto t1 = Clock::now();
    const bool b = ApplyWithTools(tools);
    auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError(a ? "a tool failed" : "the account functions failed");
      break;
    }
    if (Files(ours) != Files(tools)) {
      state.SkipWithError("the two runs left different account files");
      break;
    }
    const double o = std::chrono::duration<double>(t1 - t0).count();
    ours_s += o;
    tools_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  fs::remove_all(base);
  if (tools_s > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["accounts_ms"] = ours_s / n * 1e3;
    state.counters["tools_alone_ms"] = tools_s / n * 1e3;
    state.counters["vs_tools_ratio"] = ours_s / tools_s;
  }
}
BENCHMARK(BM_Apply200UsersToScratchAccounts)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
