// The cost of the pipe's sign-in and sealing. One full server-side SRP run (B, key, M and the
// proof check) is shown beside one raw 2048-bit modular exponentiation with a 256-bit exponent,
// and sealed request/reply round trips over the socket beside unsealed ones, which stand beside
// a raw Unix-socket echo of the same bytes; each benchmark measures its reference in the same
// run and reports the ratio as a counter.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "lib/ipc/envelope.h"
#include "lib/logon/logon_client.h"
#include "lib/srp/srp.h"
#include "platform/simulated_host.h"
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
  RawModExp() : ctx(BN_CTX_new()) { BN_rand(e.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY); }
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
    root = std::filesystem::temp_directory_path() / ("q7bench" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    static q7::platform::SimulatedHost host(root);
    q7::platform::Host::SetDefault(&host);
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

// A raw Unix-socket echo: a thread that sends back every byte it reads, with no framing, JSON
// or sealing: the floor under an unsealed trip of the same bytes.
class RawEcho {
 public:
  RawEcho() {
    ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0;
    if (!ok_) return;
    echo_ = std::thread([fd = fds_[1]] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
      }
    });
  }
  ~RawEcho() {
    if (!ok_) return;
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool ok() const { return ok_; }
  // Sends `bytes` and reads as many back.
  bool Trip(std::string_view bytes) {
    if (!WriteAll(fds_[0], bytes)) return false;
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fds_[0], buf_, std::min(sizeof buf_, bytes.size() - got));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  static bool WriteAll(int fd, std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  std::thread echo_;
  char buf_[65536];
};

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One request/reply trip on a sealed (sealed:1) or unsealed (sealed:0) connection. Its
// reference is a trip on an unsealed connection of the same agent, and the floor under that a
// raw Unix-socket echo of the unsealed request's bytes. Subject, reference and floor take
// turns trip by trip (each turn led by another), so whatever the machine does meanwhile falls
// on all three alike, and each is read as the median of its own trips: for sealed:0 the
// ratio reads about 1.
void BM_PipeRoundTrip(benchmark::State& state) {
  const bool sealed = state.range(0) == 1;
  PipeFixture fx;
  auto client = fx.ok ? fx.Connect(sealed) : nullptr;
  auto unsealed = fx.ok ? fx.Connect(false) : nullptr;
  RawEcho echo;
  const std::string data = R"({"username":"bob","event":"user_login_succeeded"})";
  auto frame = q7::ipc::EncodeRequest("echo", data);
  if (!client || !unsealed || !echo.ok() || !frame) {
    state.SkipWithError("pipe fixture failed");
    return;
  }
  const std::string bytes = *frame + std::string(q7::ipc::kFrameDelimiter);
  bool failed = false;
  auto trip = [&](q7::logon::Client& c) {
    auto r = c.Send("echo", data);
    if (!r || !r->success) failed = true;
  };
  for (auto _ : state) trip(*client);
  state.SetItemsProcessed(state.iterations());

  constexpr int kTurns = 2000;
  std::vector<double> mine, ref, raw;
  mine.reserve(kTurns);
  ref.reserve(kTurns);
  raw.reserve(kTurns);
  auto timed = [](std::vector<double>& into, const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  // Each turn starts with another of the three, so none always follows the same one.
  const std::function<void()> steps[] = {
      [&] { timed(mine, [&] { trip(*client); }); },
      [&] { timed(ref, [&] { trip(*unsealed); }); },
      [&] { timed(raw, [&] { failed |= !echo.Trip(bytes); }); },
  };
  for (int i = 0; i < kTurns && !failed; ++i) {
    for (int k = 0; k < 3; ++k) steps[(i + k) % 3]();
  }
  if (failed) {
    state.SkipWithError("round trip failed");
    return;
  }
  const double m = Median(mine), r = Median(ref), e = Median(raw);
  state.counters["trip_us"] = m * 1e6;
  state.counters["unsealed_trip_us"] = r * 1e6;
  state.counters["raw_echo_us"] = e * 1e6;
  state.counters["vs_unsealed_ratio"] = m / r;
  state.counters["unsealed_vs_raw_echo_ratio"] = r / e;
}
BENCHMARK(BM_PipeRoundTrip)->Arg(0)->Arg(1)->ArgName("sealed")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
