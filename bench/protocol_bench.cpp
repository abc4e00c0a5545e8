// Server-protocol benchmarks, each beside a reference measured in the same run:
// - one request signature (Base64 key text to Base64 signature) beside a bare OpenSSL
//   RSA-2048 SHA-256 sign with an already parsed key;
// - question-and-answer round trips with the directory simulator through the conversation
//   (sender, reader, dispatcher, handler) beside the same exchange on the bare connection,
//   and beside a raw TLS echo of the same size on loopback.
#include <benchmark/benchmark.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/chan.h"
#include "lib/logger/logger.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "platform/simulated_host.h"
#include "sign/crypto/crypto.h"
#include "tools/q7-directory-sim/ca.h"
#include "tools/q7-directory-sim/server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kSignString = "GET /ws/v1/websocket  ";
constexpr const char* kDevice = "bench-device";
constexpr std::string_view kAsk = R"({"channel":"deviceStatus","data":{}})";

// One simulator, one enrolled device and its key, made on first use.
struct World {
  World() {
    root = fs::temp_directory_path() / ("q7_protocol_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    static q7::platform::SimulatedHost host(root);
    q7::platform::Host::SetDefault(&host);
    fs::create_directories(root);
    // The agent logs every message it handles, as in production, into a file.
    q7::logger::ResetLogPathAndLogLevel(root / "service.log", root / "component.debug");
    ca = *q7::dirsim::GenerateCa(root / "ca");
    ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    key = *q7::sign::crypto::GenerateRsaKey(2048);
    sim = std::move(
        *q7::dirsim::DirectorySim::Start({root / "state", ca.server_cert, ca.server_key}));
    const std::string body = std::string(R"({"id":")") + kDevice +
                             R"(","tenant":"t","status":"approved","publicKey":")" +
                             *q7::sign::crypto::PublicKeyOf(key) + "\"}";
    sim->Control("POST", "/devices", body);
    server = "localhost:" + std::to_string(sim->Port());
  }
  fs::path root;
  q7::dirsim::CaFiles ca;
  std::string key;
  std::unique_ptr<q7::dirsim::DirectorySim> sim;
  std::string server;
};

// What a round trip costs the whole process (agent side, simulator and every thread between
// them): CPU time ("cpu_us") and thread switches ("switches"), per round trip. On a loaded
// machine the wall time swings with the other work; these swing much less, and a switch is
// where a thread hand-off waits for a core.
struct ProcessCost {
  double cpu_us = 0;
  double switches = 0;

  static ProcessCost Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3,
            static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
  }

  void Report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const ProcessCost end = Now();
    const auto n = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (end.cpu_us - cpu_us) / n;
    state.counters["switches"] = (end.switches - switches) / n;
  }
};

// The world's folder is removed when the program ends. The world itself is never destroyed:
// the simulator runs until the process exits.
struct RemovedAtExit {
  fs::path dir;
  ~RemovedAtExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World* w = new World();
  static const RemovedAtExit removed{w->root};
  return *w;
}

void BM_Sign_RsaSignWithSha256(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) {
    auto sig = q7::sign::crypto::RsaSignWithSha256(w.key, q7::AsBytes(kSignString));
    benchmark::DoNotOptimize(q7::Base64Encode(*sig));
  }
}
BENCHMARK(BM_Sign_RsaSignWithSha256);

void BM_Sign_Reference_OpenSslParsedKey(benchmark::State& state) {
  auto& w = TheWorld();
  auto der = *q7::Base64Decode(w.key);
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr);
  const unsigned char* p = der.data();
  std::size_t len = der.size();
  OSSL_DECODER_from_data(d, &p, &len);
  OSSL_DECODER_CTX_free(d);
  std::vector<unsigned char> sig(512);
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = sig.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(kSignString.data()),
                   kSignString.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig.data());
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_Sign_Reference_OpenSslParsedKey);

class Signal : public q7::websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view) override { (void)got.Send(1); }
  q7::Chan<int> got{1};
};

// Ask "deviceStatus", the simulator answers, the dispatcher hands the answer to a handler.
void BM_RoundTrip_Conversation(benchmark::State& state) {
  auto& w = TheWorld();
  auto conn = q7::websocket::GetConnection(kDevice, "t", w.server, w.key);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  q7::websocket::conversation conv;
  auto signal = std::make_shared<Signal>();
  auto route = q7::websocket::NewMessageRoute();
  route.AddRoute("deviceStatus", signal);
  conv.Reset();
  conv.SetConn(*conn);
  conv.SetRouteMap(std::move(route));
  std::jthread run([&] { conv.Run(); });
  const ProcessCost cost = ProcessCost::Now();
  for (auto _ : state) {
    (void)conv.BufferResponse("deviceStatus", q7::protocol::GetDeviceStatus{});
    if (!signal->got.Receive()) break;
  }
  cost.Report(state);
  state.SetItemsProcessed(state.iterations());
  (void)conv.Close();
}
BENCHMARK(BM_RoundTrip_Conversation)->UseRealTime();

// The same exchange on the bare connection: TLS, WebSocket and the simulator, no conversation.
void BM_RoundTrip_Reference_BareConnection(benchmark::State& state) {
  auto& w = TheWorld();
  auto conn = q7::websocket::GetConnection(kDevice, "t", w.server, w.key);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  const ProcessCost cost = ProcessCost::Now();
  for (auto _ : state) {
    (void)(*conn)->WriteMessage(q7::websocket::FrameType::kText, kAsk);
    benchmark::DoNotOptimize((*conn)->ReadMessage());
  }
  cost.Report(state);
  state.SetItemsProcessed(state.iterations());
  (void)(*conn)->Close();
}
BENCHMARK(BM_RoundTrip_Reference_BareConnection)->UseRealTime();

// A raw TLS echo on loopback of a message the size of the answer.
void BM_RoundTrip_Reference_RawTlsEcho(benchmark::State& state) {
  auto& w = TheWorld();
  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(w.ca.server_cert.string());
  server_tls.use_private_key_file(w.ca.server_key.string(), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::jthread echo([&] {
    asio::ssl::stream<tcp::socket> s(io, server_tls);
    acceptor.accept(s.next_layer());
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::server, ec);
    char buf[4096];
    while (!ec) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (!ec) asio::write(s, asio::buffer(buf, n), ec);
    }
  });
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  client_tls.set_default_verify_paths();
  asio::ssl::stream<tcp::socket> c(io, client_tls);
  c.set_verify_mode(asio::ssl::verify_peer);
  c.next_layer().connect(acceptor.local_endpoint());
  c.handshake(asio::ssl::stream_base::client);
  const std::string msg(R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  std::string back(msg.size(), '\0');
  for (auto _ : state) {
    asio::write(c, asio::buffer(msg));
    asio::read(c, asio::buffer(back));
  }
  state.SetItemsProcessed(state.iterations());
  boost::system::error_code ec;
  c.shutdown(ec);
  c.next_layer().close(ec);
}
BENCHMARK(BM_RoundTrip_Reference_RawTlsEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
