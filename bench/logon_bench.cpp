// Complete sign-ins over the service pipe ("auth" and "get_random_key" on a fresh connection)
// with 1, 2 and 8 concurrent clients against the agent's real pipe server, beside the compute
// floor measured in the same run: the server side's modular exponentiations of one run (g^b,
// v^u and (v^u * A)^b, 2048-bit modulus, 256-bit exponents), and the client's share as well,
// since the client runs on the same cores. A second server floor uses the primitives the server
// must use (constant time for its secret exponent). Reported per client count: sign-ins per second,
// p50 and p99 latency, the server's CPU time per sign-in, and the ratios of the p50 and of the
// server's CPU time to the floors.
//
// The clients run in a process of their own, as a logon screen does: this program started again
// with "--sign-in-client", driven a round at a time over its standard input and output. Its
// threads live for the whole benchmark, so that making threads is charged neither to a
// sign-in's latency nor to the server's CPU time, and the server's CPU time is this process's.
//
// The server makes its ephemerals ahead (a pool refilled by an idle-priority thread): each
// round waits until the pool is full again before the floor is measured, so the refill never
// runs beside the floor, and its CPU time is inside the window charged to the server. Each
// client prepares its ephemeral (a, A) as a logon screen does while the user types: inside the
// round and in the client's CPU time, but before the sign-in's latency clock starts.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "lib/activity/activity.h"
#include "lib/base/mutex.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/master_key.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/srp_handshake.h"
#include "lib/logger/logger.h"
#include "lib/logger/report.h"
#include "lib/login_manager/login_manager.h"
#include "lib/logon/logon_client.h"
#include "lib/service/ipc.h"
#include "lib/srp/srp.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/service_context.h"
#include "lib/websocket/conversation.h"
#include "platform/host.h"
#include "platform/start_host.h"
#include "platform/testing/temp_host_root.h"

namespace {

using namespace std::chrono_literals;
using q7::srp::Number;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "bench password";
constexpr std::string_view kPlainPipe = "velmq7ia-service-plain";

// One modular exponentiation of the handshake group with a fresh 256-bit exponent.
double ModExpSeconds(int reps) {
  const auto& g = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
  BN_CTX* ctx = BN_CTX_new();
  Number e, base, out;
  BN_rand(e.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_rand_range(base.get(), g.n.get());
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) BN_mod_exp(out.get(), base.get(), e.get(), g.n.get(), ctx);
  const double s = std::chrono::duration<double>(Clock::now() - start).count() / reps;
  BN_CTX_free(ctx);
  return s;
}

// The server's own exponentiations of one run with the primitives it must use: g^b and
// (v^u * A)^b with the secret exponent b in constant time, v^u (u is public) in variable time;
// the Montgomery context made once, as a floor should. Seconds for the three.
double ServerExpSeconds(int reps) {
  const auto& g = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
  BN_CTX* ctx = BN_CTX_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, g.n.get(), ctx);
  Number b, u, base, out;
  BN_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_rand(u.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  BN_rand_range(base.get(), g.n.get());
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) {
    BN_mod_exp_mont_consttime(out.get(), g.g.get(), b.get(), g.n.get(), ctx, mont);
    BN_mod_exp_mont(out.get(), base.get(), u.get(), g.n.get(), ctx, mont);
    BN_mod_exp_mont_consttime(out.get(), base.get(), b.get(), g.n.get(), ctx, mont);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count() / reps;
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  return s;
}

class ScriptedLogin final : public q7::login_manager::ILoginManager {
 public:
  explicit ScriptedLogin(q7::user::context::UserCtx u) : u_(std::move(u)) {}
  q7::Result<q7::user::context::UserCtx> Request(std::string_view,
                                                 std::chrono::milliseconds) override {
    return u_;
  }
  void Done(const q7::user::context::UserCtx&, bool) override {}
  std::size_t Pending() override { return 0; }

 private:
  q7::user::context::UserCtx u_;
};

// The pipe server of an approved device with one user and an r key in the random store.
struct Agent {
  Agent() {
    std::filesystem::create_directories(*q7::utils::GetDataFolder());
    q7::logger::ResetLogPathAndLogLevel(root.Path() / "service.log",
                                        root.Path() / "component.debug");
    std::uint8_t master[32], r[32];
    (void)q7::crypto::RandomBytes(master);
    (void)q7::crypto::RandomBytes(r);
    auto sealed = q7::crypto::Encrypt(r, master);
    (void)q7::crypto::MasterKey().Set(master);
    (void)q7::db::RandomDb().InitWithPath((root.Path() / "random.db").string());
    (void)q7::db::RandomDb().PutRandomKey("", *sealed, q7::db::EncType::kMaster, "aes-256-gcm");

    q7::user::context::UserCtx u;
    u.UserID = "id-bench";
    u.Username = "bench";
    u.HashType = std::string(q7::logon::kHashType);
    u.HashMeta = "iterations=1";
    u.UserStatus = "Active";
    auto v = q7::logon::MakeVerifier(kPassword, 1);
    u.SrpSalt = v->srpSalt;
    u.SrpVerifier = v->srpVerifier;
    login = std::make_unique<ScriptedLogin>(u);
    env = std::make_unique<q7::ipc::PipeEnv>(
        q7::ipc::PipeEnv{.random = q7::db::RandomDb(),
                         .verifier = [] { return q7::db::VerifierDb(); },
                         .db_lock = q7::db::DBCritical(),
                         .users = q7::user::Instance(),
                         .logins = *login,
                         .channels = channels,
                         .conversation = q7::websocket::Conversation(),
                         .flags = q7::utils::Flags(),
                         .master_key = q7::crypto::ProcessMasterKey(),
                         .tenant_key = {},
                         .service = q7::utils::ServiceContext(),
                         .settings = q7::utils::ProcessSettings(),
                         .log_report = q7::logger::ProcessLogReport(),
                         .activity = activity});
    auto s = q7::service::IpcServer::newIpcServer(
        q7::ipc::kPipeName, q7::service::getIpcRouteMap("approved", *env),
        q7::service::PooledAuthFunc(
            [this](std::string_view data, q7::ipc::ChannelPipe& ch, q7::ipc::EphemeralPool& pool) {
              return q7::ipc::SrpHandshake(data, ch, *env, &pool);
            }));
    server = std::move(*s);
    serving = std::jthread([this] {
      while (server->Handle()) {
      }
    });
    // The same server without the pool, to show what the pool buys.
    auto p = q7::service::IpcServer::newIpcServer(
        kPlainPipe, q7::service::getIpcRouteMap("approved", *env),
        q7::service::AuthFunc([this](std::string_view data, q7::ipc::ChannelPipe& ch) {
          return q7::ipc::SrpHandshake(data, ch, *env);
        }));
    plain = std::move(*p);
    serving_plain = std::jthread([this] {
      while (plain->Handle()) {
      }
    });
  }
  ~Agent() {
    (void)server->Close();
    (void)plain->Close();
    serving = {};
    serving_plain = {};
    q7::crypto::DestroyProtector(q7::crypto::MasterKey());
  }
  q7::platform::testing::TempHostRoot root{"logon_bench"};
  std::unique_ptr<ScriptedLogin> login;
  std::unique_ptr<q7::ipc::PipeEnv> env;  // the process-wide stores with `login`
  q7::channel_manager::Channels channels{q7::websocket::Conversation(), q7::utils::Flags()};
  q7::activity::Recorder activity{q7::db::ActivityDb(), q7::utils::ProcessSettings(), "bench-host"};
  std::unique_ptr<q7::service::IpcServer> server;  // the agent's: with its pool
  std::unique_ptr<q7::service::IpcServer> plain;   // every run makes its own ephemeral
  std::jthread serving, serving_plain;
};

// How the clients sign in: against which server, and whether the client made its ephemeral
// ahead (outside the latency clock) or makes it during the sign-in.
struct SignInMode {
  std::string_view pipe = q7::ipc::kPipeName;
  bool prepared = true;
};

// One complete sign-in, on the client's prepared ephemeral when there is one; false when any
// step failed.
bool SignIn(std::string_view pipe, std::optional<q7::srp::Ephemeral> prepared) {
  auto c = q7::logon::Client::Connect(pipe);
  if (!c) return false;
  if (prepared) (*c)->UseEphemeral(std::move(*prepared));
  auto signed_in = (*c)->AuthThen("bench", kPassword, "get_random_key", R"({"username":"bench"})");
  return signed_in && signed_in->auth.success && signed_in->first && signed_in->first->success;
}

// CPU time of the whole process.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The client threads of the client process, made once. Each round runs one sign-in on every
// client at once and returns when all have finished.
class Clients {
 public:
  Clients(int n, SignInMode mode) : mode_(mode), start_(n + 1), finish_(n + 1) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Clients() {
    stopping_ = true;
    start_.arrive_and_wait();
    threads_.clear();  // joins
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // One sign-in per client: whether all succeeded, and each one's latency in seconds.
  bool Round(std::vector<double>& latencies) {
    {
      q7::MutexLock lock(mu_);
      latencies_.clear();
      failed_ = false;
    }
    start_.arrive_and_wait();
    finish_.arrive_and_wait();
    q7::MutexLock lock(mu_);
    latencies = latencies_;
    return !failed_;
  }

 private:
  void Loop() {
    for (;;) {
      start_.arrive_and_wait();
      if (stopping_) return;
      std::optional<q7::srp::Ephemeral> prepared;
      bool ok = true;
      if (mode_.prepared) {
        auto made = q7::logon::PrepareEphemeral();
        ok = made.has_value();
        if (made) prepared = std::move(*made);
      }
      const auto t0 = Clock::now();
      ok = ok && SignIn(mode_.pipe, std::move(prepared));
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      {
        q7::MutexLock lock(mu_);
        failed_ |= !ok;
        latencies_.push_back(s);
      }
      finish_.arrive_and_wait();
    }
  }

  const SignInMode mode_;
  std::barrier<> start_, finish_;
  std::atomic<bool> stopping_{false};
  q7::Mutex mu_;
  std::vector<double> latencies_ Q7_GUARDED_BY(mu_);
  bool failed_ Q7_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

// The client process: "--sign-in-client PIPE PREPARED CLIENTS". Each line "go" on standard
// input runs one round and answers "ok" or "failed", the round's CPU time of this process and
// each sign-in's latency, in seconds; end of input ends it.
int RunClientProcess(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s --sign-in-client PIPE PREPARED CLIENTS\n", argv[0]);
    return 2;
  }
  // The agent's host, as every program chooses it (Q7_HOST_ROOT from the driver).
  auto chosen = q7::platform::ChooseHost();
  if (!chosen) {
    std::fprintf(stderr, "%s: %s\n", argv[0], chosen.error().Message().c_str());
    return 1;
  }
  q7::platform::Host::SetDefault(chosen->host.get());
  SignInMode mode;
  const std::string pipe = argv[2];
  mode.pipe = pipe;
  mode.prepared = std::string_view(argv[3]) == "1";
  Clients clients(std::stoi(argv[4]), mode);
  std::string command;
  while (std::getline(std::cin, command) && command == "go") {
    const double cpu0 = ProcessCpuSeconds();
    std::vector<double> latencies;
    const bool ok = clients.Round(latencies);
    std::ostringstream line;
    line << (ok ? "ok" : "failed") << ' ' << ProcessCpuSeconds() - cpu0;
    for (double l : latencies) line << ' ' << l;
    std::cout << line.str() << std::endl;  // flushed: the driver waits for it
  }
  return 0;
}

// The client process of one benchmark, started against the agent's pipe.
class ClientProcess {
 public:
  // `host_root`: the agent's, where the client finds its pipe.
  ClientProcess(int clients, SignInMode mode, const std::filesystem::path& host_root) {
    auto started = q7::bench::Process::Start(
        q7::bench::Spawn({"/proc/self/exe", "--sign-in-client", std::string(mode.pipe),
                          mode.prepared ? "1" : "0", std::to_string(clients)})
            .Env("Q7_HOST_ROOT", host_root.string())
            .PipeIn()
            .PipeOut());
    if (started) proc_ = std::move(*started);
  }
  ~ClientProcess() {
    (void)proc_.WriteLine("quit");
    proc_.End();
  }

  // One round: false when the process is gone or a sign-in failed.
  bool Round(std::vector<double>& latencies, double& cpu) {
    if (!proc_.Valid() || !proc_.WriteLine("go")) return false;
    auto line = proc_.ReadLine(std::chrono::seconds(60));
    if (!line) return false;
    std::istringstream in(*line);
    std::string verdict;
    in >> verdict >> cpu;
    for (double l; in >> l;) latencies.push_back(l);
    return verdict == "ok";
  }

 private:
  q7::bench::Process proc_;
};

// Every round runs the sign-ins, then measures the floor right after on the same machine, so
// that the load of other processes (this host is shared) weighs on both alike; the ratios are
// taken between medians. The server runs in this process and the clients in another, so the
// server's share of a round is this process's CPU time.
Agent& TheAgent() {
  static Agent agent;
  return agent;
}

void RunSignIns(benchmark::State& state, int clients, SignInMode mode) {
  // The agent's pool, also when the clients use the plain server: then it stays full and idle.
  q7::ipc::EphemeralPool& ephemerals = *TheAgent().server->Ephemerals();
  const auto before = ephemerals.GetStats();
  bool refilled = ephemerals.WaitFull(10s);
  ClientProcess client(clients, mode, TheAgent().root.Path());
  std::vector<double> latencies, floors, server_floors, server_cpu, client_cpu;
  bool failed = false;
  std::int64_t done = 0;
  double signing = 0;  // wall time spent in rounds of sign-ins
  for (auto _ : state) {
    const double process0 = ProcessCpuSeconds();
    const auto round0 = Clock::now();
    double cpu = 0;
    failed |= !client.Round(latencies, cpu);
    // The refill belongs to the sign-ins: in their wall time and the server's CPU time.
    refilled &= ephemerals.WaitFull(10s);
    signing += std::chrono::duration<double>(Clock::now() - round0).count();
    server_cpu.push_back((ProcessCpuSeconds() - process0) / clients);
    client_cpu.push_back(cpu / clients);
    state.PauseTiming();
    floors.push_back(ModExpSeconds(3));  // g^b, v^u, (v^u * A)^b
    server_floors.push_back(ServerExpSeconds(1));
    state.ResumeTiming();
    done += clients;
    if (failed) break;
  }
  if (failed) state.SkipWithError("a sign-in failed");
  if (!refilled) state.SkipWithError("the ephemeral pool did not refill within 10 s");
  const auto after = ephemerals.GetStats();
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1,
                                                  static_cast<std::size_t>(p * latencies.size()))];
  };
  const double modexp = Median(floors);
  const double server_floor = 3 * modexp;
  // The client's share on the same cores: g^a, g^x, and the key's exponent of about 512 bits
  // (a + u*x), counted as two 256-bit exponentiations.
  const double full_floor = server_floor + 4 * modexp;
  const double server = Median(server_cpu);
  const double server_exps = Median(server_floors);
  state.counters["signins_per_s"] = static_cast<double>(done) / signing;
  state.counters["p50_ms"] = pct(0.50) * 1e3;
  state.counters["p99_ms"] = pct(0.99) * 1e3;
  state.counters["server_floor_ms"] = server_floor * 1e3;
  state.counters["server_cpu_ms"] = server * 1e3;
  state.counters["client_cpu_ms"] = Median(client_cpu) * 1e3;
  state.counters["server_cpu_over_server_floor"] = server / server_floor;
  state.counters["server_exps_ms"] = server_exps * 1e3;
  state.counters["server_cpu_over_server_exps"] = server / server_exps;
  state.counters["p50_over_server_exps"] = pct(0.50) / server_exps;
  state.counters["p50_over_server_floor"] = pct(0.50) / server_floor;
  state.counters["p50_over_full_floor"] = pct(0.50) / full_floor;
  // Sign-ins whose server ephemeral came from the pool, and those that made their own.
  state.counters["pool_hits"] = static_cast<double>(after.hits - before.hits);
  state.counters["pool_misses"] = static_cast<double>(after.misses - before.misses);
}

void BM_SignIn(benchmark::State& state) {
  RunSignIns(state, static_cast<int>(state.range(0)), SignInMode{});
}
BENCHMARK(BM_SignIn)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// What each side's ephemeral made ahead buys, at one client: the server's pool on or off, the
// client's ephemeral prepared before the sign-in or made during it.
void BM_SignInParts(benchmark::State& state) {
  SignInMode mode;
  mode.pipe = state.range(0) != 0 ? q7::ipc::kPipeName : kPlainPipe;
  mode.prepared = state.range(1) != 0;
  RunSignIns(state, 1, mode);
}
BENCHMARK(BM_SignInParts)
    ->ArgNames({"server_pool", "client_prepared"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The server's share alone: one run of the engine (B, key, M, proof check) beside its floor,
// both timed on the same clock in alternating batches so that load changes hit both alike.
void BM_ServerSrpRun(benchmark::State& state) {
  const auto& group = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
  const Number k = *Number::FromHex(q7::srp::kHandshakeMultiplier);
  const std::uint8_t salt[16] = {0x5a, 1, 2, 3};
  const Number v = *Number::FromHex(*q7::logon::VerifierFor(kPassword, salt, 1));
  auto client = q7::srp::NewSRPClient(group, Number(12345), k);
  const Number a = *client.srp->EphemeralPublic();
  const std::vector<std::uint8_t> proof(32, 0x11);
  auto run = [&] {
    auto server = q7::srp::NewSRPServer(group, v, k);
    (void)server.srp->SetOthersPublic(a);
    auto key = server.srp->Key();
    auto m = server.srp->M(salt, "id-bench");
    benchmark::DoNotOptimize(server.srp->GoodClientProof(proof));
  };
  for (auto _ : state) run();
  std::vector<double> ratios, floors;
  for (int round = 0; round < 10; ++round) {
    const double floor = 3 * ModExpSeconds(15);
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) run();
    const double mine = std::chrono::duration<double>(Clock::now() - t0).count() / 5;
    floors.push_back(floor);
    ratios.push_back(mine / floor);
  }
  state.counters["server_floor_ms"] = Median(floors) * 1e3;
  state.counters["run_over_floor"] = Median(ratios);
}
BENCHMARK(BM_ServerSrpRun)->Unit(benchmark::kMillisecond);

// The client's own share of a sign-in's critical path: from the salt's arrival to its proof
// (x, g^x, then the key's exponentiation with an exponent of about 512 bits), on an ephemeral
// made ahead, beside the server-side floor on the same clock in alternating batches. No
// sign-in can be faster than this plus its message round trips, whatever the server does.
void BM_ClientSrpPath(benchmark::State& state) {
  const auto& group = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
  const Number k = *Number::FromHex(q7::srp::kHandshakeMultiplier);
  const std::uint8_t salt[16] = {0x5a, 1, 2, 3};
  const Number v = *Number::FromHex(*q7::logon::VerifierFor(kPassword, salt, 1));
  auto server = q7::srp::NewSRPServer(group, v, k);
  const Number b = *server.srp->EphemeralPublic();
  auto run = [&] {
    auto prepared = q7::logon::PrepareEphemeral();  // outside the path, as in a sign-in
    const auto t0 = Clock::now();
    auto x = q7::logon::DeriveX(q7::logon::kHashType, "iterations=1", kPassword, salt);
    auto client = q7::srp::NewSRPClient(group, *x, k, std::move(*prepared));
    (void)client.srp->SetOthersPublic(b);
    auto key = client.srp->Key();
    auto m = client.srp->M(salt, "id-bench");
    benchmark::DoNotOptimize(client.srp->ClientProof());
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) state.SetIterationTime(run());
  std::vector<double> paths, floors;
  for (int round = 0; round < 10; ++round) {
    floors.push_back(3 * ModExpSeconds(15));
    double sum = 0;
    for (int i = 0; i < 5; ++i) sum += run();
    paths.push_back(sum / 5);
  }
  state.counters["client_path_ms"] = Median(paths) * 1e3;
  state.counters["server_floor_ms"] = Median(floors) * 1e3;
  state.counters["client_path_over_server_floor"] = Median(paths) / Median(floors);
}
BENCHMARK(BM_ClientSrpPath)->UseManualTime()->Unit(benchmark::kMillisecond);

// A sign-in at a PAM login beside q7-logon's client sign-in, alternating in one run against the
// agent's pipe server: pam_authenticate through the real module (pam_velmq7ia.so, loaded by
// libpam from a service file in the benchmark's own folder) and the client library's Auth. What
// a person waits for is timed: for PAM, from the conversation's handing over the typed
// password to pam_authenticate's return; for the client, from Connect to Auth's return on an
// ephemeral made while the password was typed (as the tool and the module both do). The whole
// PAM transaction (pam_start to pam_end, the module loaded and unloaded) is reported beside it.
struct PamConvState {
  Clock::time_point typed;
};

int AnswerWithPassword(int n, const pam_message** msg, pam_response** resp, void* appdata) {
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      replies[i].resp = ::strdup(std::string(kPassword).c_str());
  }
  *resp = replies;
  static_cast<PamConvState*>(appdata)->typed = Clock::now();
  return PAM_SUCCESS;
}

void BM_PamSignIn(benchmark::State& state) {
  Agent& agent = TheAgent();
  const auto services = agent.root.Path() / "pam.d";
  std::filesystem::create_directories(services);
  std::ofstream(services / "q7bench")
      << "auth required " Q7_PAM_MODULE " socket="
      << (agent.root.Path() / "pipe/velmq7ia-service").string() << "\n";
  q7::ipc::EphemeralPool& ephemerals = *agent.server->Ephemerals();
  std::vector<double> pam, pam_total, client;
  bool failed = false;
  for (auto _ : state) {
    // PAM.
    (void)ephemerals.WaitFull(10s);
    PamConvState typed;
    const pam_conv conv{AnswerWithPassword, &typed};
    const auto t0 = Clock::now();
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir("q7bench", "bench", &conv, services.c_str(), &pamh);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, 0);
    const auto done = Clock::now();
    pam_end(pamh, rc);
    pam_total.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    pam.push_back(std::chrono::duration<double>(done - typed.typed).count());
    failed |= rc != PAM_SUCCESS;

    // The client library, as q7-logon signs in.
    (void)ephemerals.WaitFull(10s);
    auto prepared = q7::logon::PrepareEphemeral();
    const auto c0 = Clock::now();
    auto c = q7::logon::Client::Connect(q7::ipc::kPipeName);
    bool ok = c.has_value();
    if (ok) {
      (*c)->UseEphemeral(std::move(*prepared));
      auto r = (*c)->Auth("bench", kPassword);
      ok = r && r->success;
    }
    client.push_back(std::chrono::duration<double>(Clock::now() - c0).count());
    failed |= !ok;
    if (failed) break;
  }
  if (failed) state.SkipWithError("a sign-in failed");
  state.counters["pam_p50_ms"] = Median(pam) * 1e3;
  state.counters["pam_transaction_p50_ms"] = Median(pam_total) * 1e3;
  state.counters["client_p50_ms"] = Median(client) * 1e3;
  state.counters["pam_over_client"] = Median(pam) / Median(client);
}
BENCHMARK(BM_PamSignIn)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--sign-in-client")
    return RunClientProcess(argc, argv);
  // A client process that has ended must not end the driver with its first write.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
