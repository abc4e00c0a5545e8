// The signed connection over real TLS on loopback against the directory simulator, and the
// simulator itself as a real process.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/process.hpp>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "sign/crypto/crypto.h"
#include "tests/support/websocket.h"
#include "tools/q7-directory-sim/ca.h"
#include "tools/q7-directory-sim/control_client.h"
#include "tools/q7-directory-sim/server.h"

namespace q7::dirsim {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bp = boost::process;
using json = nlohmann::json;
using namespace std::chrono_literals;
using websocket::ErrServerRejected;
using websocket::GetConnection;

// Assigned in main before RUN_ALL_TESTS. The fixture folders, the proxy files and the log lookups
// are all found under it, so it must not be read during static initialisation.
fs::path g_root;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the old value, or removes the variable if it did not exist, so a variable that was
  // set but empty comes back empty and not unset. Nested scopes unwind in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Empty means that the variable was not set before this scope.
  std::optional<std::string> old_;
};

// Binds port 0 so that the system picks a number, then reads it back. The acceptor closes on
// return, so the port is unused but not reserved. The proxy test relies on both sides of this:
// tinyproxy can bind the number, and a number nobody binds refuses connections.
std::uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One simulator with one tenant and one enrolled device, shared by the tests of this file.
class SimTest : public ::testing::Test {
 protected:
  // The order matters: the certificates must exist before the simulator starts, the port is known
  // only after the start, and Enrol and the control calls need `sim`. It leaves tenant t1 with one
  // approved device, a normal user u1 and a forbidden user u2, and the tests below count on
  // exactly these.
  static void SetUpTestSuite() {
    dir = g_root / "sim";
    auto ca = GenerateCa(dir / "ca");
    ASSERT_TRUE(ca) << ca.error().Message();
    files = *ca;
    auto key = sign::crypto::GenerateRsaKey(2048);
    ASSERT_TRUE(key);
    device_key = *key;
    auto started = DirectorySim::Start({dir / "state", files.cert_path(), files.server_key});
    ASSERT_TRUE(started) << started.error().Message();
    sim = std::move(*started);
    // Uses "localhost", one of the names GenerateCa puts into the certificate by default, so the
    // host name check passes.
    server = "localhost:" + std::to_string(sim->Port());
    Enrol(kDevice, device_key, "approved");
    ASSERT_EQ(
        sim->Control(
               "POST", "/tenants",
               R"({"id":"t1","publicKey":"TENANT-PK","minPasswordLen":12,"passwordPolicy":5})")
            .status,
        200);
    ASSERT_EQ(
        sim->Control(
               "POST", "/users",
               R"({"tenant":"t1","id":"u1","username":"Alice","srpVerifier":"ab","version":2})")
            .status,
        200);
    ASSERT_EQ(sim->Control("POST", "/users",
                           R"({"tenant":"t1","id":"u2","username":"mallory","forbidden":true})")
                  .status,
              200);
  }
  // Destroys the simulator when the suite ends, instead of leaving it to static destruction after
  // main.
  static void TearDownTestSuite() { sim.reset(); }

  // Registers a device with the public half of `key`; the private half stays in the test, which
  // signs with it. It needs a running `sim`. Posting two devices with the same key is fine, and
  // the refusal test does so.
  static void Enrol(const std::string& id, const std::string& key, const std::string& status,
                    const std::string& tenant = "t1") {
    auto pub = sign::crypto::PublicKeyOf(key);
    ASSERT_TRUE(pub);
    json body{{"id", id},
              {"tenant", tenant},
              {"publicKey", *pub},
              {"status", status},
              {"metaKey", "META"}};
    ASSERT_EQ(sim->Control("POST", "/devices", body.dump()).status, 200);
  }

  // Runs before each test, so each starts out trusting the suite's CA and with no proxy settings
  // from the developer's shell. Tests that need other values override them with ScopedEnv.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", files.ca_cert.c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
  }

  static constexpr const char* kDevice = "6b1f6a3e-1111-4c3b-9c7e-000000000001";
  static inline fs::path dir;
  // Adds assignment from a plain CaFiles, which is what GenerateCa returns, by copying into the
  // base part.
  static inline struct Files : CaFiles {
    Files& operator=(const CaFiles& c) {
      static_cast<CaFiles&>(*this) = c;
      return *this;
    }
    fs::path cert_path() const { return server_cert; }
  } files;
  static inline std::string device_key;
  static inline std::unique_ptr<DirectorySim> sim;
  static inline std::string server;
};

// Passes messages from the conversation's handler to the test body through a channel, so the test
// can wait for them. Next gives up after 10 seconds and returns a marker text, which then shows up
// in the failed comparison instead of the test hanging.
class Recorder : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override { (void)got.Send(std::string(data)); }
  std::string Next() {
    auto v = got.Receive({}, 10s);
    return v ? *v : "<nothing within 10s>";
  }
  Chan<std::string> got{64};
};

// All five channels share one Recorder and so one queue, which does not say which channel a
// message came from. Each request is therefore followed by its Next before another is sent. The
// replies are compared as exact text, key order included.
TEST_F(SimTest, SignedConnectionCarriesAConversation) {
  auto conn = GetConnection(kDevice, "t1", server, device_key);
  ASSERT_TRUE(conn) << conn.error().Message();

  websocket::conversation conv;
  auto rec = std::make_shared<Recorder>();
  auto route = websocket::NewMessageRoute();
  for (const char* ch :
       {"deviceStatus", "deviceMetaKey", "user", "tenantPasswordPolicy", "notifyDevice"}) {
    route.AddRoute(ch, rec);
  }
  conv.Reset();
  conv.SetConn(*conn);
  conv.SetRouteMap(std::move(route));
  // Started only after the connection and routes are set. It is declared after `conv` and `rec`,
  // so its destructor joins the thread before those objects go away.
  std::jthread run([&] { conv.Run(); });

  ASSERT_TRUE(conv.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  EXPECT_EQ(rec->Next(), R"({"status":"approved"})");
  ASSERT_TRUE(conv.BufferResponse("deviceMetaKey", protocol::GetDeviceMetaKey{}));
  EXPECT_EQ(rec->Next(), R"({"key":"META"})");
  // One name for each outcome: "ALICE" matches the stored "Alice" despite the case, "mallory" is
  // stored as forbidden, and "nobody" is not stored. The answer must therefore hold one user, u1,
  // and one name in each of the other two lists.
  protocol::GetUsers q{{{"ALICE", 0}, {"mallory", 0}, {"nobody", 0}}, "Username"};
  ASSERT_TRUE(conv.BufferResponse("user", q));
  auto users = protocol::Decode<protocol::UserInfos>(rec->Next());
  ASSERT_TRUE(users);
  ASSERT_EQ(users->Users.size(), 1u);
  EXPECT_EQ(users->Users[0].UserID, "u1");
  EXPECT_EQ(users->Forbidden, std::vector<std::string>{"mallory"});
  EXPECT_EQ(users->NotFound, std::vector<std::string>{"nobody"});
  ASSERT_TRUE(conv.BufferResponse("tenantPasswordPolicy", protocol::TenantPasswordPolicy{}));
  EXPECT_EQ(rec->Next(), R"({"minPasswordLen":12,"passwordPolicy":5})");

  auto pushed = sim->Control(
      "POST", "/push",
      json{{"device", kDevice}, {"channel", "notifyDevice"}, {"data", {{"action", "fullsync"}}}}
          .dump());
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(rec->Next(), R"({"action":"fullsync"})");

  ASSERT_TRUE(
      conv.BufferResponse("systemStatus", protocol::SystemStatus{1, 2, 3, false, "10.1.1.1"}));
  // The simulator recorded what the agent sent; wait until the report has arrived.
  for (;;) {
    auto m = json::parse(
        sim->Control("GET", std::string("/messages?channel=systemStatus&device=") + kDevice, "")
            .body);
    // The list stays empty until the report has been recorded, since BufferResponse returning does
    // not mean that the simulator has it yet.
    if (!m["messages"].empty()) {
      EXPECT_EQ(m["messages"][0]["data"]["primaryIp"], "10.1.1.1");
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Dropping the connection on the server's side ends the conversation.
  EXPECT_EQ(
      json::parse(sim->Control("POST", "/drop", json{{"device", kDevice}}.dump()).body)["dropped"],
      1);
  // Returns once Run has ended because of the drop. IsDone is read after the join, so it sees the
  // final state.
  run.join();
  EXPECT_TRUE(conv.IsDone());
}

// Follows one user through create and update, and checks that a change in another tenant is not
// pushed to this device. It then sends two activities and reads them back over the control port.
TEST_F(SimTest, UserChangesArePushedToTheTenantsDevicesAndActivityReadsBack) {
  auto conn = GetConnection(kDevice, "t1", server, device_key);
  ASSERT_TRUE(conn) << conn.error().Message();
  websocket::conversation conv;
  auto rec = std::make_shared<Recorder>();
  auto route = websocket::NewMessageRoute();
  route.AddRoute("userChangedEvent", rec);
  conv.Reset();
  conv.SetConn(*conn);
  conv.SetRouteMap(std::move(route));
  std::jthread run([&] { conv.Run(); });
  // The push goes only to live connections; wait until the simulator counts this one.
  for (;;) {
    auto c = json::parse(sim->Control("GET", "/connections", "").body);
    if (!c["devices"].empty()) break;
    std::this_thread::sleep_for(10ms);
  }

  // "u7" is a new id, so the event is "created". One device of t1 is connected, hence a pushed
  // count of 1.
  auto added =
      sim->Control("POST", "/users", R"({"tenant":"t1","id":"u7","username":"carol","version":4})");
  EXPECT_EQ(json::parse(added.body)["pushed"], 1);
  // Both sides are parsed, so key order does not matter here. "meta" is expected as an empty
  // string although the request left it out.
  EXPECT_EQ(
      json::parse(rec->Next()),
      json::parse(R"({"id":"u7","username":"carol","event":"created","meta":"","version":4})"));
  (void)sim->Control("POST", "/users",
                     R"({"tenant":"t1","id":"u7","username":"carol2","version":5})");
  // The same tenant and id posted again counts as a change, so the event is "updated" even though
  // the username differs.
  EXPECT_EQ(json::parse(rec->Next())["event"], "updated");
  // No device of t2 is connected in this test, so nobody is told.
  auto other = sim->Control("POST", "/users", R"({"tenant":"t2","id":"u8","username":"dan"})");
  EXPECT_EQ(json::parse(other.body)["pushed"], 0);

  // Both entries travel in one "log" message. They must show up together and in this order, as the
  // checks below expect two entries and index 1 to be "b happened.".
  std::vector<protocol::ActivityMessage> batch{{"info", 1000, "system", "a happened."},
                                               {"error", 2000, "bob", "b happened."}};
  ASSERT_TRUE(conv.BufferResponse("log", batch));
  for (;;) {
    auto a = json::parse(sim->Control("GET", std::string("/activity?device=") + kDevice, "").body);
    if (!a["activities"].empty()) {
      ASSERT_EQ(a["activities"].size(), 2u);
      EXPECT_EQ(a["activities"][1]["event"], "b happened.");
      EXPECT_EQ(a["activities"][1]["actor"], "bob");
      EXPECT_EQ(a["activities"][0]["device"], kDevice);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)sim->Control("POST", "/drop", json{{"device", kDevice}}.dump());
  // The drop above ends Run, which lets this join return.
  run.join();
}

// Four different reasons for refusal must give the same error with the same text, so the caller
// cannot tell them apart.
TEST_F(SimTest, RefusedDevicesGetExactlyServerRejected) {
  auto other_key = sign::crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(other_key);
  // This device and the next are enrolled with the key that they later sign with, so the signature
  // is good and only the status or the tenant can cause the refusal.
  Enrol("dev-removed", device_key, "removed");
  Enrol("dev-other-tenant", device_key, "approved", "t2");
  const struct {
    const char* name;
    std::string device;
    std::string key;
  } cases[] = {
      {"unknown device", "no-such-device", device_key},
      {"bad signature", kDevice, *other_key},
      {"removed device", "dev-removed", device_key},
      {"wrong tenant", "dev-other-tenant", device_key},
  };
  // The tenant is "t1" in each case. "dev-other-tenant" was enrolled under t2, so this is where
  // its mismatch comes from.
  for (const auto& c : cases) {
    auto conn = GetConnection(c.device, "t1", server, c.key);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_TRUE(conn.error().Is(ErrServerRejected())) << c.name << ": " << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "server rejected") << c.name;
  }
  // A key that is not a key fails before any dialling, with the signing error.
  auto bad = GetConnection(kDevice, "t1", server, "not-base64!");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(bad.error().Message().rfind("private key decode error: ", 0), 0u);
}

TEST_F(SimTest, CertificatesFromAnotherCaOrForAnotherNameAreRefused) {
  // This CA's server certificate is valid only for "other.invalid". The first half of the test
  // uses the CA as the wrong trust anchor, the second half uses the certificate as one with the
  // wrong name.
  auto other = GenerateCa(dir / "other-ca", {"other.invalid"});
  ASSERT_TRUE(other);
  {
    // The shared simulator still presents a certificate from the suite's CA, which is not trusted
    // while this scope lasts.
    ScopedEnv trust("SSL_CERT_FILE", other->ca_cert.string());
    auto conn = GetConnection(kDevice, "t1", server, device_key);
    ASSERT_FALSE(conn);
    EXPECT_FALSE(conn.error().Is(ErrServerRejected()));
    // The opening's own error comes back unchanged; "fail to dial" is what the log says.
    EXPECT_EQ(conn.error().Message().rfind("TLS handshake", 0), 0u) << conn.error().Message();
    EXPECT_EQ(conn.error().Cause(), nullptr) << "not wrapped";
    const std::string log = websocket::testing::ReadLog(g_root);
    EXPECT_NE(log.find("level=warning msg=\"fail to dial\""), std::string::npos) << log;
  }
  // Trusted CA, but the certificate names another host.
  auto wrong_name = DirectorySim::Start({dir / "state2", other->server_cert, other->server_key});
  ASSERT_TRUE(wrong_name);
  // Now the issuing CA is trusted, so the name is the only thing left to fail: the client dials
  // "localhost" and the certificate says "other.invalid".
  ScopedEnv trust("SSL_CERT_FILE", other->ca_cert.string());
  auto conn = GetConnection(kDevice, "t1", "localhost:" + std::to_string((*wrong_name)->Port()),
                            device_key);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message().rfind("TLS handshake", 0), 0u) << conn.error().Message();
}

// The TCP connection succeeds but the TLS handshake gets no reply, so only the 300 ms limit can
// end the attempt.
TEST_F(SimTest, ServerThatNeverAnswersFailsWithinTheLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  std::jthread accept([&] {
    boost::system::error_code ec;
    silent.accept(held, ec);  // accepts and never says anything
  });
  websocket::DialOptions opts;
  opts.timeout = 300ms;
  auto conn =
      GetConnection(kDevice, "t1", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                    device_key, opts);
  ASSERT_FALSE(conn);
  // The message quotes the configured limit, which shows that this timer ended the dial and not
  // some other error.
  EXPECT_NE(conn.error().Message().find("did not finish within 300 ms"), std::string::npos)
      << conn.error().Message();
  accept.join();  // it accepted the dial; the socket is its until then
  boost::system::error_code ec;
  held.close(ec);
  silent.close(ec);
}

// A server that completes the upgrade and then goes silent without closing (never reads, so
// it answers no ping): the agent's read fails within the idle time-out instead of waiting for
// ever. The real simulator, which answers pings, keeps the same short time-out open.
TEST_F(SimTest, SilentServerIsNoticedWithinTheIdleTimeout) {
  namespace ssl = asio::ssl;
  namespace bws = boost::beast::websocket;
  // These objects are declared before the server thread that refers to them, so they are destroyed
  // after it has been joined.
  asio::io_context io;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(files.server_cert.string());
  tls.use_private_key_file(files.server_key.string(), ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Tells the server thread to let go of its connection. With room for one value, the Send below
  // does not have to meet a waiting receiver.
  Chan<int> release{1};
  std::jthread silent([&] {
    boost::system::error_code ec;
    bws::stream<ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
    // The inner next_layer calls reach the TCP socket under TLS under the WebSocket. The accept,
    // the TLS handshake and the upgrade must run in this order, and each is skipped if the one
    // before failed.
    acceptor.accept(ws.next_layer().next_layer(), ec);
    if (!ec) ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    (void)release.Receive({}, 60s);  // holds the connection open, silent
    ws.next_layer().next_layer().close(ec);
  });
  websocket::DialOptions opts;
  opts.idle_timeout = 600ms;
  auto conn =
      GetConnection(kDevice, "t1", "localhost:" + std::to_string(acceptor.local_endpoint().port()),
                    device_key, opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  // ReadMessage blocks, so it runs on its own thread and the test can put a limit on the wait.
  auto read = std::async(std::launch::async, [&] { return (*conn)->ReadMessage(); });
  // 20 seconds is far above the 600 ms idle time-out, so a slow machine does not fail the test.
  const bool ended = read.wait_for(20s) == std::future_status::ready;
  (void)(*conn)->Close();  // ends a read that is still waiting, so the test cannot hang
  EXPECT_TRUE(ended) << "the silent server was never noticed";
  // The server sent no message, so the read must end in an error. The Close above has already made
  // sure that get returns.
  EXPECT_FALSE(read.get());
  (void)release.Send(1);
  silent.join();
  boost::system::error_code ec;
  acceptor.close(ec);

  // The same 600 ms option against the simulator, so the only difference is a peer that answers
  // pings.
  auto live = GetConnection(kDevice, "t1", server, device_key, opts);
  ASSERT_TRUE(live) << live.error().Message();
  auto pushed = std::async(std::launch::async, [&] { return (*live)->ReadMessage(); });
  // 2 s is more than three idle periods of 600 ms (1.8 s), and no data message is sent in that
  // time.
  std::this_thread::sleep_for(2s);  // several idle periods: only the pongs keep it open
  ASSERT_EQ(
      sim->Control(
             "POST", "/push",
             json{{"device", kDevice}, {"channel", "command"}, {"data", "after-silence"}}.dump())
          .status,
      200);
  ASSERT_EQ(pushed.wait_for(20s), std::future_status::ready);
  auto frame = pushed.get();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_NE(frame->payload.find("after-silence"), std::string::npos);
  (void)(*live)->Close();
}

// The limit applies to what the agent receives. 4096 bytes of data against a limit of 1024 makes
// the size error certain, whatever the JSON around the data adds.
TEST_F(SimTest, OversizedMessageIsAReadErrorThatSaysSo) {
  websocket::DialOptions opts;
  opts.max_message_size = 1024;
  auto conn =
      GetConnection(kDevice, "t1", "127.0.0.1:" + std::to_string(sim->Port()), device_key, opts);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(
      sim->Control(
             "POST", "/push",
             json{{"device", kDevice}, {"channel", "command"}, {"data", std::string(4096, 'x')}}
                 .dump())
          .status,
      200);
  auto frame = (*conn)->ReadMessage();
  ASSERT_FALSE(frame);
  EXPECT_NE(frame.error().Message().find("larger than the limit of 1024 bytes"), std::string::npos)
      << frame.error().Message();
  // The size error must reach the log as well as the caller.
  const std::string log = websocket::testing::ReadLog(g_root);
  EXPECT_NE(log.find("level=error msg=\"incoming message larger than the limit of 1024 bytes"),
            std::string::npos)
      << log;
  (void)(*conn)->Close();
}

// A "user" answer for a shared workstation with many stored users can be tens of MiB; with the
// default limit it arrives whole.
TEST_F(SimTest, LargeAnswersFitTheDefaultLimit) {
  auto conn = GetConnection(kDevice, "t1", "127.0.0.1:" + std::to_string(sim->Port()), device_key);
  ASSERT_TRUE(conn) << conn.error().Message();
  // 24 shifted left by 20 bits is 24 MiB, or 25,165,824 bytes.
  const std::string big(24u << 20, 'u');
  ASSERT_EQ(sim->Control("POST", "/push",
                         json{{"device", kDevice}, {"channel", "user"}, {"data", big}}.dump())
                .status,
            200);
  auto frame = (*conn)->ReadMessage();
  ASSERT_TRUE(frame) << frame.error().Message();
  // Strictly greater, because the payload also holds the JSON around the data.
  EXPECT_GT(frame->payload.size(), big.size());
  (void)(*conn)->Close();
}

// Runs a real tinyproxy and proves that the connection used it by finding CONNECT in its log. Then
// it checks an unusable proxy and the no_proxy exception.
TEST_F(SimTest, ConnectionThroughHttpProxy) {
  fs::path binary;
  // The loop does not stop at the first hit, so /usr/sbin wins if both exist.
  for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (fs::exists(p)) binary = p;
  }
  if (binary.empty()) GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap installs it)";
  const auto port = FreePort();
  const fs::path conf = dir / "tinyproxy.conf";
  const fs::path log = dir / "tinyproxy.log";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before tinyproxy reads it. ConnectPort permits tunnels to the simulator's port.
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                      << "MaxClients 8\nLogLevel Info\nLogFile \"" << log.string() << "\"\n"
                      << "ConnectPort " << sim->Port() << "\n";
  // With -d tinyproxy stays in the foreground, so `proxy` is the process that serves and terminate
  // reaches it.
  bp::child proxy(binary.string(), "-d", "-c", conf.string(), bp::std_out > bp::null,
                  bp::std_err > bp::null);
  // Ready once it accepts connections.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 tries with 10 ms between them, about 5 s, using a fresh socket each time. If the
    // proxy has exited, the test fails at once instead of using up the tries.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) break;
    ASSERT_TRUE(proxy.running()) << "tinyproxy exited";
    std::this_thread::sleep_for(10ms);
  }
  {
    ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(port));
    auto conn = GetConnection(kDevice, "t1", server, device_key);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->WriteMessage(websocket::FrameType::kText,
                                      R"({"channel":"deviceStatus","data":{}})"));
    auto frame = (*conn)->ReadMessage();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, R"({"channel":"deviceStatus","data":{"status":"approved"}})");
    (void)(*conn)->Close();
  }
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("CONNECT"), std::string::npos)
      << "the tunnel did not go through the proxy";
  {
    // A proxy that refuses the tunnel fails the opening; NO_PROXY bypasses it.
    ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(FreePort()));
    // Nothing listens on this port, so the proxy itself cannot be reached. The opening must fail
    // and not fall back to a direct connection.
    EXPECT_FALSE(GetConnection(kDevice, "t1", server, device_key));
    // https_proxy is still set here, so success means that the exception won. "localhost" comes
    // second and after a space, so the list parsing has to cope with both.
    ScopedEnv bypass("no_proxy", "example.com, localhost");
    EXPECT_TRUE(GetConnection(kDevice, "t1", server, device_key));
  }
  proxy.terminate();
}

// Compared as raw text because the order of the keys is part of the check. Parsing with
// nlohmann::json would hide it, since that type sorts its keys.
TEST(ClientInfoTest, HeaderCarriesTenantRoleAndDeviceInOrder) {
  auto h = websocket::GetClientInfoHeader("dev-1", "tenant-9");
  ASSERT_TRUE(h);
  auto raw = Base64Decode(*h);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()),
            R"({"tenant":"tenant-9","role":"device","uuid":"dev-1"})");
}

// The simulator as a user runs it: "ca", then "serve", then commands over HTTP.
std::pair<int, json> Http(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  auto answer = CallControl(port, method, target, body);
  if (!answer) {
    // Records the failure without stopping the test. The returned status 0 equals none of the
    // expected codes.
    ADD_FAILURE() << answer.error().Message();
    return {0, json()};
  }
  return {answer->status, json::parse(answer->body)};
}

// Covers what the tests above skip by calling the library directly: the command line, the JSON
// lines on stdout, the exit codes and the state kept on disk.
TEST(SimProcessTest, CaServeAndControlPort) {
  const fs::path d = g_root / "process";
  bp::ipstream ca_out;
  ASSERT_EQ(
      bp::system(Q7_DIRECTORY_SIM_BINARY, "ca", "--out", (d / "ca").string(), bp::std_out > ca_out),
      0);
  const json files = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));

  bp::ipstream out;
  bp::child sim(Q7_DIRECTORY_SIM_BINARY, "serve", "--state", (d / "state").string(), "--cert",
                files["cert"].get<std::string>(), "--key", files["key"].get<std::string>(),
                bp::std_out > out);
  std::string line;
  // Blocks until the child prints its ports. It prints them after the server has started, so no
  // retry loop is needed before connecting.
  ASSERT_TRUE(std::getline(out, line));
  const json ports = json::parse(line);
  const std::uint16_t port = ports["port"], control = ports["control_port"];

  auto key = sign::crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(key);
  auto pub = sign::crypto::PublicKeyOf(*key);
  EXPECT_EQ(Http(control, "GET", "/health").first, 200);
  // Enrolled without a status; the approval comes separately through /devices/status below.
  EXPECT_EQ(Http(control, "POST", "/devices",
                 json{{"id", "d1"}, {"tenant", "t"}, {"publicKey", *pub}}.dump())
                .first,
            200);
  EXPECT_EQ(Http(control, "POST", "/devices", "{not json").first, 400);
  EXPECT_EQ(
      Http(control, "POST", "/devices/status", json{{"id", "d1"}, {"status", "approved"}}.dump())
          .first,
      200);
  EXPECT_EQ(Http(control, "GET", "/nothing").first, 404);
  // The same API from the command line, as scripts use it.
  EXPECT_EQ(bp::system(Q7_DIRECTORY_SIM_BINARY, "control", "--port", std::to_string(control), "GET",
                       "/health", bp::std_out > bp::null),
            0);
  // The control command exits with 1 for an answer other than 200, so scripts can test the exit
  // code alone.
  EXPECT_EQ(bp::system(Q7_DIRECTORY_SIM_BINARY, "control", "--port", std::to_string(control), "GET",
                       "/nothing", bp::std_out > bp::null, bp::std_err > bp::null),
            1);

  ScopedEnv trust("SSL_CERT_FILE", files["ca"].get<std::string>());
  auto conn = GetConnection("d1", "t", "localhost:" + std::to_string(port), *key);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->WriteMessage(websocket::FrameType::kText,
                                    R"({"channel":"deviceStatus","data":{}})"));
  auto frame = (*conn)->ReadMessage();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"channel":"deviceStatus","data":{"status":"approved"}})");
  auto [status, connections] = Http(control, "GET", "/connections");
  EXPECT_EQ(connections["devices"][0]["device"], "d1");
  (void)(*conn)->Close();

  // Its state survives a restart.
  sim.terminate();
  // Waits until the first process is gone before another one opens the same state folder.
  sim.wait();
  bp::ipstream out2;
  bp::child again(Q7_DIRECTORY_SIM_BINARY, "serve", "--state", (d / "state").string(), "--cert",
                  files["cert"].get<std::string>(), "--key", files["key"].get<std::string>(),
                  bp::std_out > out2);
  ASSERT_TRUE(std::getline(out2, line));
  const std::uint16_t port2 = json::parse(line)["port"];
  // Nothing was enrolled again, so the device, its key and its approval must have come from the
  // state folder. The port is new, which is why it is read from the second process.
  EXPECT_TRUE(GetConnection("d1", "t", "localhost:" + std::to_string(port2), *key));
  again.terminate();
}

}  // namespace
}  // namespace q7::dirsim

// The root has to be set before RUN_ALL_TESTS, because SetUpTestSuite and the process test build
// their paths from it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::dirsim::g_root = q7::websocket::testing::InitTestLogging("q7_directory_sim_test");
  return RUN_ALL_TESTS();
}
