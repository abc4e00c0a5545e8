// End to end: what a person at the logon screen goes through. The directory simulator and the
// logon component (q7-logon) run as real processes; the agent's side runs on its own libraries:
// the signed connection to the simulator, the real SQLCipher stores, and the pipe server with
// the real handshake and action handlers, and the server messages served by the route set the
// agent installs for an approved device (the synchronisation's "user" and "userChangedEvent"
// handlers, the answer handlers, the tenant key), so every answer takes the production path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/chan.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/handler/handler.h"
#include "lib/logger/logger.h"
#include "lib/logon/logon_client.h"
#include "lib/protocol/protocol.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/hooks.h"
#include "lib/service/ipc.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/route_map.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"
#include "sign/crypto/crypto.h"
#include "tests/e2e/waits.h"
#include "tools/q7-directory-sim/control_client.h"

namespace q7 {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The installer, the tenant, device and user records, and the agent's connection all have to name
// this same tenant.
constexpr const char* kTenant = "tenant-logon";
// The stored verifiers are derived with this count, the user record states it as
// "iterations=1000", and the activation passes it to q7-logon. The three have to agree, or a right
// password would yield a different verifier.
constexpr int kIterations = 1000;

// A file that cannot be opened reads as an empty string, which json::parse then rejects by
// throwing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lets a plain callable stand as a route handler. The callable gets a view of the message, so it
// must copy whatever it keeps beyond the call.
class Fn : public websocket::MessageHandlerInterface {
 public:
  explicit Fn(std::function<void(std::string_view)> f) : f_(std::move(f)) {}
  void Handle(std::string_view data) override { f_(data); }

 private:
  std::function<void(std::string_view)> f_;
};

struct LogonRun {
  // Stays -1 until Logon has waited for the process and stored its exit code.
  int status = -1;
  std::vector<std::string> lines;
};

// One simulator, one set of stores and one pipe server serve the whole suite, which is why the
// state is static. The tests leave their changes to users behind, so pat, eve and sam each belong
// to one test that changes their password.
class LogonFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs side by side apart; what an earlier run with the same id left is
    // removed first.
    root_ = fs::temp_directory_path() / ("q7_logon_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    host_ = std::make_unique<platform::SimulatedHost>(root_);
    chosen_ = std::make_unique<platform::testing::ScopedDefaultHost>(*host_);

    bp::ipstream ca_out;
    ASSERT_EQ(bp::system(Q7_DIRECTORY_SIM, "ca", "--out", (root_ / "ca").string(),
                         bp::env["Q7_HOST_ROOT"] = root_.string(), bp::std_out > ca_out),
              0);
    // The three values are file paths. The authority's path goes into SSL_CERT_FILE, where OpenSSL
    // looks for its default trust file, so it must be set before the agent's side connects to the
    // simulator. Processes started later inherit it.
    const json ca = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));
    ::setenv("SSL_CERT_FILE", ca["ca"].get<std::string>().c_str(), 1);
    // Kept for the whole suite together with the child: if the read end were closed, a later write
    // by the simulator to its standard output would hit a broken pipe.
    sim_out_ = new bp::ipstream();
    sim_ = new bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_ / "sim").string(), "--cert",
                         ca["cert"].get<std::string>(), "--key", ca["key"].get<std::string>(),
                         bp::env["Q7_HOST_ROOT"] = root_.string(), bp::std_out > *sim_out_);
    std::string line;
    // Blocks until the simulator prints its ports, so this line is also the sign that setup may go
    // on. If the process ends first, the read fails and setup stops here.
    ASSERT_TRUE(std::getline(*sim_out_, line));
    const json ports = json::parse(line);
    const std::string server = "localhost:" + std::to_string(ports["port"].get<int>());
    control_ = ports["control_port"].get<std::uint16_t>();

    // The installer writes the device's id, public key and meta key here. The same values are
    // registered with the directory below, so the simulator knows the device by the time
    // ConnectAgent runs.
    const fs::path record = root_ / "enrolment.json";
    ASSERT_EQ(bp::system(Q7_INSTALL, "--tenant", kTenant, "--domain", server, "--enrolment-out",
                         record.string(), bp::env["Q7_HOST_ROOT"] = root_.string(),
                         bp::std_out > bp::null),
              0);
    const json enrolment = json::parse(ReadAll(record));
    device_ = enrolment["deviceId"];
    // Just the public half outlives setup; nothing in these tests decrypts with the private one.
    auto tenant_key = sign::crypto::GenerateRsaKey(2048);
    ASSERT_TRUE(tenant_key);
    tenant_public_ = *sign::crypto::PublicKeyOf(*tenant_key);
    // The length 12 and the policy 3 are what the sign-in test expects back from
    // "tenant_password_policy".
    Control("POST", "/tenants",
            json{{"id", kTenant},
                 {"publicKey", tenant_public_},
                 {"rsaPublicKey", tenant_public_},
                 {"minPasswordLen", 12},
                 {"passwordPolicy", 3}});
    Control("POST", "/devices",
            json{{"id", device_},
                 {"tenant", kTenant},
                 {"publicKey", enrolment["publicKey"]},
                 {"status", "approved"},
                 {"metaKey", enrolment["deviceMetaKey"]}});
    // One user for each starting point: able to sign in, expired, and two still without a
    // password, since an activation uses up the pending state.
    AddUser("ada", "Active", kAdaPassword);
    AddUser("eve", "PasswordExpired", kEveOld);
    AddUser("pat", "PasswordPending", "");
    AddUser("sam", "PasswordPending", "");
    fs::create_directories(root_ / "ProgramData/Velmora/Q7IdentityAgent");
    // The last test searches this service.log for secrets, so the path is set before the agent's
    // side starts working.
    logger::ResetLogPathAndLogLevel(root_ / "service.log", root_ / "component.debug");

    // Comes before the pipe server, so the stores are open and the readiness flags set when the
    // first client connects.
    ConnectAgent();
    const ipc::PipeEnv env = service::ProcessPipeEnv();
    auto server_made = service::IpcServer::newIpcServer(
        ipc::kPipeName, service::getIpcRouteMap("approved", env), service::SrpAuth(env));
    ASSERT_TRUE(server_made) << server_made.error().Message();
    // Ownership passes to the raw pointer, and teardown deletes it after the serving thread has
    // been joined.
    pipe_ = server_made->release();
    // The loop takes no stop token, so it ends just when Handle() returns false. Teardown
    // therefore closes the pipe before it deletes the thread.
    serving_ = new std::jthread([] {
      while (pipe_->Handle()) {
      }
    });
  }

  static void TearDownTestSuite() {
    // The order matters: closing lets the serving loop end, deleting the jthread joins it, and
    // then the server it was using can go. The pointer is null if setup stopped before the server
    // was made.
    if (pipe_) (void)pipe_->Close();
    delete serving_;
    delete pipe_;
    (void)websocket::Conversation().Close();
    // Joins the thread inside Run(), which is why the conversation is closed first.
    delete conversation_;
    sim_->terminate();
    sim_->wait();
    delete sim_;
    delete sim_out_;
    (void)db::DestroyVerifierDb();
    // The scoped default was built on *host_, so it has to go before the host does.
    chosen_.reset();
    host_.reset();
    fs::remove_all(root_);
  }

  // The id is always "id-" plus the name; SimUser and LocalStatus look users up by that rule.
  // Version starts at 1, and the activation test expects 2 afterwards.
  static void AddUser(const std::string& name, const std::string& status,
                      std::string_view password) {
    json u{{"tenant", kTenant},
           {"id", "id-" + name},
           {"username", name},
           {"displayName", name + " D."},
           {"hashType", "pbkdf2-sha256"},
           {"hashMeta", "iterations=" + std::to_string(kIterations)},
           {"userStatus", status},
           {"version", 1}};
    // Without a password the record has neither salt nor verifier, as for pat and sam, who have
    // yet to choose one.
    if (!password.empty()) {
      auto v = logon::MakeVerifier(password, kIterations);
      u["srpSalt"] = v->srpSalt;
      u["srpVerifier"] = v->srpVerifier;
    }
    Control("POST", "/users", u);
  }

  // A default `body` is a null json and is sent as an empty string, not as the text "null".
  // Failures are recorded without ending the test; with no answer at all the result is null.
  static json Control(std::string_view method, std::string_view path, const json& body = {}) {
    auto answer = dirsim::CallControl(control_, method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body);
  }

  // The agent's connection, served by the approved device's route set.
  static void ConnectAgent() {
    ASSERT_TRUE(crypto::Init());
    auto private_key = crypto::GetPrivateKey();
    ASSERT_TRUE(private_key);
    auto conn =
        websocket::GetConnection(device_, kTenant, *utils::GetConfig("domain"), *private_key);
    ASSERT_TRUE(conn) << conn.error().Message();

    // The approved device's route set; only the master key's answer is taken by the test,
    // which opens the stores itself.
    auto approved = service::BuildRouteSet("approved", service::Hooks::Defaults().handlers);
    ASSERT_TRUE(approved);
    // A copy, so that the route for the meta key can be set without touching the set that was
    // built.
    websocket::MessageRoute routes = *approved;
    // Shared with the handler, which stays in the route set after this function has returned.
    auto meta = std::make_shared<Chan<std::string>>(1);
    routes.AddRoute("deviceMetaKey", std::make_shared<Fn>([meta](std::string_view d) {
                      (void)meta->Send(std::string(d));
                    }));
    for (const char* ch :
         {"userRegenOTP", "userVerifyOTP", "userResetPassword", "tenantPasswordPolicy"}) {
      // Channels on which the answers to these four requests are passed on, in place before the
      // conversation thread can receive anything.
      service::ProcessPipeEnv().channels.AddChannel(ch);
    }
    auto& conversation = websocket::Conversation();
    // Connection and routes are set after the reset and before the thread starts, so Run() finds
    // both ready.
    conversation.Reset();
    conversation.SetConn(*conn);
    conversation.SetRouteMap(routes);
    conversation_ = new std::jthread([&conversation] { conversation.Run(); });

    // Sent once the thread is running, because the answer arrives there and reaches this one
    // through `meta`.
    ASSERT_TRUE(
        conversation.BufferResponse(protocol::kChannelDeviceMetaKey, protocol::GetDeviceMetaKey{}));
    auto key = meta->Receive({}, e2e::Wait(20s));
    ASSERT_TRUE(key);
    // The keys open one another in turn: the directory's answer gives the master key, the master
    // key unseals the random store's key, and that key opens the verifier store. No step can be
    // moved ahead of the one before it.
    ASSERT_TRUE(crypto::DecryptMasterKey(json::parse(*key)["key"].get<std::string>()));
    ASSERT_TRUE(db::RandomDb().Init());
    auto sealed = db::RandomDb().RandomKeyByMaster();
    ASSERT_TRUE(sealed);
    auto r = crypto::MasterDecrypt(*sealed);
    ASSERT_TRUE(r);
    // The same key in the form a client receives; the sign-in test compares it with the "key"
    // handed out.
    r_key_b64_ = Base64Encode((*r)->Raw());
    ASSERT_TRUE(db::VerifierDb()->Init(**r));
    // Set last, when the connection and both stores are really in place.
    utils::Flags().Set(
        {utils::kMasterKeyReady, utils::kVerifierStoreReady, utils::kServerConnected});
  }

  // Runs the real q7-logon; `input` is its standard input, written line by line.
  // An empty input line is taken from `code` after `before_line` ran (a code the directory
  // issues while the process runs).
  LogonRun Logon(std::vector<std::string> args, const std::vector<std::string>& input,
                 const std::function<void(std::size_t line)>& before_line = {},
                 const std::string* code = nullptr) {
    // Goes in front of the caller's arguments, so also ahead of a subcommand such as "activate".
    args.insert(args.begin(), {"--host-root", root_.string()});
    bp::ipstream out;
    bp::opstream in;
    bp::child c(Q7_LOGON, bp::args(args), bp::env["Q7_HOST_ROOT"] = root_.string(),
                bp::std_out > out, bp::std_in<in, bp::std_err> stderr);
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (before_line) before_line(i);
      in << (input[i].empty() && code != nullptr ? *code : input[i]) << std::endl;
    }
    // Ends the process's input: if it asks for more lines than were given, it sees the end of file
    // and does not wait forever.
    in.pipe().close();
    LogonRun run;
    // Reads to the end of the output before waiting; a process blocked on a full pipe would never
    // exit.
    for (std::string l; std::getline(out, l);) run.lines.push_back(l);
    c.wait();
    run.status = c.exit_code();
    return run;
  }

  json SimUser(const std::string& name) { return Control("GET", "/users?id=id-" + name); }
  // Counts what the directory holds from this device on the channel; equal counts before and after
  // an action show that nothing was sent.
  std::size_t SimMessages(const std::string& channel) {
    return Control("GET", "/messages?device=" + device_ + "&channel=" + channel)["messages"].size();
  }
  // A failed lookup gives kUnknown, so a comparison with a real status fails visibly.
  db::UserStatus LocalStatus(const std::string& name) {
    db::RandomDbUserCtx r;
    if (!db::RandomDb().GetUser("id-" + name, {}, r)) return db::UserStatus::kUnknown;
    return r.Status;
  }
  // Waits until the directory has issued a code for the user and gives it.
  std::string IssuedCode(const std::string& name) {
    // 200 tries 50 ms apart, so about 10 s plus the requests themselves; after that the result is
    // empty and the caller must check it. A code already on record is returned at once, even an
    // old one.
    for (int i = 0; i < 200; ++i) {
      const std::string otp = SimUser(name).value("otp", "");
      if (!otp.empty()) return otp;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  static constexpr std::string_view kAdaPassword = "ada's long passphrase";
  static constexpr std::string_view kEveOld = "eve old secret";
  // Raw pointers mark what teardown deletes by hand in a fixed order.
  static inline fs::path root_;
  static inline std::unique_ptr<platform::SimulatedHost> host_;
  static inline std::unique_ptr<platform::testing::ScopedDefaultHost> chosen_;
  static inline bp::ipstream* sim_out_ = nullptr;
  static inline bp::child* sim_ = nullptr;
  static inline std::uint16_t control_ = 0;
  static inline std::string device_;
  static inline std::string tenant_public_;
  static inline std::string r_key_b64_;
  static inline std::jthread* conversation_ = nullptr;
  static inline service::IpcServer* pipe_ = nullptr;
  static inline std::jthread* serving_ = nullptr;
};

TEST_F(LogonFlowTest, SignInHandsOutTheRKeyOverASealedConnection) {
  // The two actions are given after the user, one with its data after "=" and one without. Their
  // answers are the last two of the six lines, at indexes 4 and 5.
  LogonRun ok =
      Logon({"--user", "ada", "get_random_key={\"username\":\"ada\"}", "tenant_password_policy"},
            {std::string(kAdaPassword)});
  ASSERT_EQ(ok.status, 0);
  ASSERT_EQ(ok.lines.size(), 6u);
  EXPECT_EQ(json::parse(ok.lines[4])["data"]["key"], r_key_b64_);
  EXPECT_EQ(json::parse(ok.lines[5])["data"],
            (json{{"min_password_len", 12}, {"password_policy", 3}}));

  LogonRun wrong = Logon({"--user", "ada"}, {"not it"});
  EXPECT_EQ(wrong.status, 3);
  // "Guest" was never added to the directory and ends with its own exit code, distinct from the 3
  // of a wrong password.
  LogonRun guest = Logon({"--user", "Guest"}, {"x"});
  EXPECT_EQ(guest.status, 5);
}

TEST_F(LogonFlowTest, ActivationSetsTheFirstPasswordAndTheUserSignsInWithIt) {
  const std::string password = "pat's first password";
  LogonRun regen = Logon({"regen-otp", "--user", "pat"}, {});
  ASSERT_EQ(regen.status, 0);
  const std::string first_code = IssuedCode("pat");
  ASSERT_FALSE(first_code.empty());
  // Asking for a code leaves the user pending; the status changes with the activation below.
  EXPECT_EQ(LocalStatus("pat"), db::UserStatus::kPasswordPending);

  // The flow sends a fresh code itself; the person types it, then the new password.
  Control("POST", "/users", [&] {
    // The whole record is posted back with its code blanked. Otherwise IssuedCode would return the
    // code of the first request before the flow's fresh one was issued.
    json u = SimUser("pat");
    u["otp"] = "";
    return u;
  }());
  std::string code;
  LogonRun activate = Logon(
      {"activate", "--user", "pat", "--iterations", std::to_string(kIterations)}, {"", password},
      [&](std::size_t line) {
        if (line == 0) code = IssuedCode("pat");
      },
      &code);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(activate.status, 0);
  ASSERT_EQ(activate.lines.size(), 4u);  // pending info, regen, verify, activate
  // The directory stored the new verifier; its change reached the agent's stores in time.
  const json stored = SimUser("pat");
  EXPECT_EQ(stored["userStatus"], "Active");
  EXPECT_EQ(stored["version"], 2);
  EXPECT_EQ(LocalStatus("pat"), db::UserStatus::kActive);
  LogonRun signin = Logon({"--user", "pat", "get_random_key"}, {password});
  EXPECT_EQ(signin.status, 0);
}

TEST_F(LogonFlowTest, ResetOfAnExpiredPassword) {
  const std::string fresh = "eve's new secret";
  // The old password is the first line of input and the new one the second.
  LogonRun reset = Logon({"reset-password", "--user", "eve"}, {std::string(kEveOld), fresh});
  ASSERT_EQ(reset.status, 0);
  EXPECT_EQ(SimUser("eve")["userStatus"], "Active");
  EXPECT_EQ(LocalStatus("eve"), db::UserStatus::kActive);
  EXPECT_EQ(Logon({"--user", "eve"}, {fresh}).status, 0);
  // After the reset the old password ends like any wrong one, with 3.
  EXPECT_EQ(Logon({"--user", "eve"}, {std::string(kEveOld)}).status, 3);
}

TEST_F(LogonFlowTest, AccountActionsWipeTheirRequestAndRefuseWhatTheyMust) {
  // A wrong old verifier is refused locally: nothing goes to the directory.
  ASSERT_EQ(Logon({"--user", "ada"}, {std::string(kAdaPassword)}).status, 0);  // ada is stored
  const json ada = SimUser("ada");
  std::string old = ada["srpVerifier"];
  // Changes just the last digit, to '1' if it was '0' and to '0' otherwise, so the verifier keeps
  // its length but is sure to differ.
  old.back() = old.back() == '0' ? '1' : '0';
  // ada is "Active", so make the local record expired as a synchronisation would.
  auto local = db::VerifierDb()->GetByUserID("id-ada");
  ASSERT_TRUE(local);
  local->UserStatus = "PasswordExpired";
  ASSERT_TRUE(db::VerifierDb()->Insert(std::span(&*local, 1)));
  // Taken just before the call, so messages from an earlier reset in this suite do not matter.
  const std::size_t sent_before = SimMessages("userResetPassword");
  std::string data =
      json{{"user_id", "id-ada"},      {"srp_verifier", "abcd"},      {"srp_salt", "0102"},
           {"encrypted_aes_key", "k"}, {"encrypted_ntpassword", "p"}, {"old_srp_verifier", old}}
          .dump();
  // The handler is called directly, without pipe or handshake, so the test keeps hold of the very
  // buffer that has to be wiped.
  auto reply = ipc::handler::UserResetPassword(service::ProcessPipeEnv()).Handle(data);
  EXPECT_EQ(reply.data, R"({"code":5,"reason":"invalid verifier"})");
  // No byte other than zero is left in the request.
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(SimMessages("userResetPassword"), sent_before);

  // A direct activation: the request bytes read as zeros after a success too.
  LogonRun regen = Logon({"regen-otp", "--user", "sam"}, {});
  ASSERT_EQ(regen.status, 0);
  const std::string code = IssuedCode("sam");
  auto v = logon::MakeVerifier("sam's password", kIterations);
  data =
      json{{"user_id", "id-sam"},      {"srp_verifier", v->srpVerifier}, {"srp_salt", v->srpSalt},
           {"encrypted_aes_key", "k"}, {"encrypted_ntpassword", "p"},    {"otp", code}}
          .dump();
  // The code is a real one from the directory, so this goes through the live connection and
  // returns with the directory's verdict.
  reply = ipc::handler::UserActivate(service::ProcessPipeEnv()).Handle(data);
  EXPECT_EQ(reply.data, R"({"success":true})");
  EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(SimUser("sam")["srpVerifier"], v->srpVerifier);

  // With the server disconnected: code 6, even for data that does not parse, and wiped.
  utils::Flags().Unset({utils::kServerConnected});
  // `bad` is a copy because the handler overwrites its argument and the elements of the list are
  // const.
  for (std::string bad : {std::string("{not json"), std::string(R"({"user_id":"id-sam"})")}) {
    auto activate = ipc::handler::UserActivate(service::ProcessPipeEnv()).Handle(bad);
    EXPECT_EQ(activate.data, R"({"code":6,"reason":"server disconnected"})");
    EXPECT_EQ(bad.find_first_not_of('\0'), std::string::npos);
  }
  std::string regen_data = "garbage";
  EXPECT_EQ(ipc::handler::UserRegenOTP(service::ProcessPipeEnv()).Handle(regen_data).data,
            R"({"code":6,"reason":"server disconnected"})");
  // The flags are shared by the process, so the connected state is put back for whatever runs
  // next.
  utils::Flags().Set({utils::kServerConnected});

  // Nothing the flows carried reached the agent's log.
  const std::string log = ReadAll(root_ / "service.log");
  // The key is searched for in its Base64 form, as clients receive it.
  for (std::string_view secret : {kAdaPassword, kEveOld, std::string_view(r_key_b64_)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace q7
