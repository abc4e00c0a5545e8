// The cost of the pipe's sign-in and sealing. One full server-side SRP run (B, key, M and the
// proof check) is shown beside one raw 2048-bit modular exponentiation with a 256-bit exponent,
// and sealed request/reply round trips over the socket beside plain ones; each benchmark
// measures its reference in the same run and reports the ratio as a counter.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lib/srp/srp.h"
#include "lib/logon/logon_client.h"
#include "tools/q7-logon/testing/fake_agent.h"

namespace {

using q7::srp::Number;

double SecondsPer(int n, const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

// g^e mod N of the handshake group with a fresh 256-bit exponent: the size of b.
struct RawModExp {
  RawModExp() : ctx(BN_CTX_new()) {
    BN_rand(e.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  }
  ~RawModExp() { BN_CTX_free(ctx); }
  RawModExp(const RawModExp&) = delete;
  RawModExp& operator=(const RawModExp&) = delete;
  void operator()() {
    const auto& g = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
    BN_mod_exp(out.get(), g.g.get(), e.get(), g.n.get(), ctx);
  }
  BN_CTX* ctx;
  Number e, out;
};

void BM_RawModExp2048(benchmark::State& state) {
  RawModExp raw;
  for (auto _ : state) {
    raw();
    benchmark::DoNotOptimize(raw.out.get());
  }
}
BENCHMARK(BM_RawModExp2048)->Unit(benchmark::kMicrosecond);

void BM_SrpServerRun(benchmark::State& state) {
  const auto& group = *q7::srp::GetGroup(q7::srp::kHandshakeGroup);
  const Number k = *Number::FromHex(q7::srp::kHandshakeMultiplier);
  const std::uint8_t salt[16] = {0x5a, 1, 2, 3};
  const Number v = *Number::FromHex(*q7::logon::VerifierFor("pw", salt, 1));
  auto client = q7::srp::NewSRPClient(group, Number(12345), k);
  const Number a = *client.srp->EphemeralPublic();
  const std::vector<std::uint8_t> proof(32, 0x11);
  auto run = [&] {
    auto server = q7::srp::NewSRPServer(group, v, k);
    (void)server.srp->SetOthersPublic(a);
    (void)server.srp->Key();
    (void)server.srp->M(salt, "u-1");
    benchmark::DoNotOptimize(server.srp->GoodClientProof(proof));
  };
  RawModExp raw;
  for (auto _ : state) run();
  double ref = 0, mine = 0;
  for (int round = 0; round < 5; ++round) {
    ref += SecondsPer(20, [&] { raw(); }) / 5;
    mine += SecondsPer(5, run) / 5;
  }
  state.counters["raw_modexp_us"] = ref * 1e6;
  state.counters["runs_per_modexp_ratio"] = mine / ref;
}
BENCHMARK(BM_SrpServerRun)->Unit(benchmark::kMicrosecond);

// A fake agent on a socket under a temporary host root, with one user.
struct PipeFixture {
  PipeFixture() {
    root = std::filesystem::temp_directory_path() /
           ("q7bench" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("Q7_HOST_ROOT", root.c_str(), 1);
    const std::uint8_t salt[16] = {0x5a, 1, 2, 3};
    q7::logon::testing::FakeUser u{"u-1", Number::FromBytes(salt).ToHex(),
                                   *q7::logon::VerifierFor("pw", salt, 1), "Active", 1};
    agent = std::make_unique<q7::logon::testing::FakeAgent>(
        std::map<std::string, q7::logon::testing::FakeUser>{{"bob", u}});
    ok = static_cast<bool>(agent->Start("bench"));
  }
  ~PipeFixture() {
    agent->Stop();
    std::filesystem::remove_all(root);
  }
  std::unique_ptr<q7::logon::Client> Connect(bool sealed) {
    auto c = q7::logon::Client::Connect("bench");
    if (!c) return nullptr;
    if (sealed && !(*c)->Auth("bob", "pw").value_or(q7::logon::Reply{}).success) return nullptr;
    return std::move(*c);
  }
  std::filesystem::path root;
  std::unique_ptr<q7::logon::testing::FakeAgent> agent;
  bool ok = false;
};

void BM_PipeRoundTrip(benchmark::State& state) {
  const bool sealed = state.range(0) == 1;
  PipeFixture fx;
  auto client = fx.ok ? fx.Connect(sealed) : nullptr;
  auto plain = fx.ok ? fx.Connect(false) : nullptr;
  if (!client || !plain) {
    state.SkipWithError("pipe fixture failed");
    return;
  }
  const std::string data = R"({"username":"bob","event":"user_login_succeeded"})";
  auto trip = [&](q7::logon::Client& c) {
    auto r = c.Send("echo", data);
    if (!r || !r->success) state.SkipWithError("round trip failed");
  };
  for (auto _ : state) trip(*client);
  state.SetItemsProcessed(state.iterations());
  // Reference and subject in alternating batches, so load changes hit both alike.
  double ref = 0, mine = 0;
  for (int round = 0; round < 10; ++round) {
    ref += SecondsPer(200, [&] { trip(*plain); }) / 10;
    mine += SecondsPer(200, [&] { trip(*client); }) / 10;
  }
  state.counters["plain_trips_per_s"] = 1.0 / ref;
  state.counters["vs_plain_ratio"] = mine / ref;
}
BENCHMARK(BM_PipeRoundTrip)->Arg(0)->Arg(1)->ArgName("sealed")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
