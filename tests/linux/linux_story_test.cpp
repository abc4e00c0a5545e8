// End to end on the Linux host: one real workstation's life with the agent, where the machine
// is this one seen through a private mount namespace (tests/linux/private_machine.h): a scratch
// copy of /etc, and empty /home, /run and /var/lib. The installer and the agent run unchanged,
// with no host root, so they choose the Linux host and its real paths; the login manager is a
// mock on a private bus; the directory is the simulator, on a machine of its own (a simulated
// host root in the scratch folder). The story: installed and enrolled, approved, the directory
// user's account kept in step in /etc/passwd, /etc/shadow and /etc/group through the rename,
// disabling, enabling and the administrators group, its sessions ended when the directory
// disables and deletes it, and its sign-in through the PAM module with pamtester. At the end,
// this machine's own account files are checked byte for byte.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/accounts.h"
#include "platform/linux/logind.h"
#include "tests/e2e/waits.h"
#include "tests/linux/private_machine.h"
#include "tests/support/directory_user.h"
#include "tests/support/mock_logind.h"
#include "tests/support/sim_fixture.h"
#include "tools/q7-directory-sim/control_client.h"

namespace q7::linux_e2e {
namespace {

namespace bp = boost::process;
using json = nlohmann::json;
using service::testing::ReadAll;
using namespace std::chrono_literals;

constexpr const char* kTenant = "tenant-linux";
constexpr const char* kPassword = "ada's long passphrase";
constexpr int kIterations = 1000;
// Where the Linux host keeps the agent's data folder and its pipe.
const fs::path kDataFolder = "/var/lib/velmq7ia/Velmora/Q7IdentityAgent";
const fs::path kPipe = "/run/velmq7ia/velmq7ia-service";
// What the story makes on the machine it sees; none of it may appear on the real one.
const std::vector<std::string> kStoryPaths = {"/etc/velmq7ia", "/home/ada", "/run/velmq7ia",
                                              "/var/lib/velmq7ia"};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  return service::testing::Eventually(std::move(pred), e2e::Wait(limit));
}

// The fields of the line of `name` in a colon-separated account file of this (private) machine;
// empty when there is none.
std::vector<std::string> Entry(const char* file, std::string_view name) {
  std::ifstream in(fs::path("/etc") / file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
    if (line.ends_with(':')) fields.emplace_back();
    if (!fields.empty() && fields[0] == name) return fields;
  }
  return {};
}

// Field `i` of that line; empty when there is no such line or field.
std::string Field(const char* file, std::string_view name, std::size_t i) {
  const auto e = Entry(file, name);
  return i < e.size() ? e[i] : std::string();
}

std::vector<std::string> Members(std::string_view group) {
  const auto g = Entry("group", group);
  std::vector<std::string> out;
  if (g.size() < 4) return out;
  std::stringstream ss(g[3]);
  for (std::string m; std::getline(ss, m, ',');) out.push_back(m);
  return out;
}

// The account as /etc/shadow has it: locked (the hash behind "!") and expired (an expiry day
// that has passed), or neither.
struct ShadowState {
  bool present = false, locked = false, expired = false;
};
ShadowState Shadow(std::string_view name) {
  const auto s = Entry("shadow", name);
  if (s.size() < 8) return {};
  const long today = static_cast<long>(std::time(nullptr) / 86400);
  return {true, s[1].starts_with('!'), !s[7].empty() && std::stol(s[7]) <= today};
}

class LinuxStoryTest : public ::testing::Test {
 protected:
  // The namespace is the calling thread's: made here, before any test starts a thread.
  static void SetUpTestSuite() {
    ::unsetenv("Q7_HOST_ROOT");  // the programs must choose the Linux host
    machine_ = new PrivateMachine;
    why_not_ = machine_->MakePrivate();
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(why_not_.empty()) << why_not_;
    real_before_ = machine_->OnRealMachine(kStoryPaths);
    scratch_ = machine_->Scratch();
    logind_ = std::make_unique<q7::testing::MockLogind>(scratch_);
    const std::string mock = logind_->Start(e2e::Wait(30s));
    ASSERT_TRUE(mock.empty()) << mock;
    sessions_.emplace(logind_->Address());
    accounts_.emplace(platform::linux_host::LinuxAccountsConfig{}, *sessions_);

    // The directory, on a machine of its own.
    directory_ = scratch_ / "directory";
    fs::create_directories(directory_);
    bp::ipstream ca_out;
    ASSERT_EQ(bp::system(Q7_DIRECTORY_SIM, "ca", "--out", (scratch_ / "ca").string(),
                         bp::env["Q7_HOST_ROOT"] = directory_.string(), bp::std_out > ca_out),
              0);
    const json ca = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));
    ca_file_ = ca["ca"].get<std::string>();
    sim_ = bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (directory_ / "sim").string(), "--cert",
                     ca["cert"].get<std::string>(), "--key", ca["key"].get<std::string>(),
                     bp::env["Q7_HOST_ROOT"] = directory_.string(), bp::std_out > sim_out_);
    std::string line;
    ASSERT_TRUE(std::getline(sim_out_, line)) << "the simulator printed no ports";
    const json ports = json::parse(line);
    domain_ = "localhost:" + std::to_string(ports["port"].get<int>());
    control_ = ports["control_port"].get<std::uint16_t>();
  }

  void TearDown() override {
    for (auto* c : {&agent_, &sim_}) {
      if (c->valid() && c->running()) {
        ::kill(c->id(), SIGKILL);
        c->wait();
      }
    }
    accounts_.reset();
    sessions_.reset();
    logind_.reset();
    if (why_not_.empty()) {
      EXPECT_EQ(machine_->ChangedRealAccountFiles(), std::vector<std::string>{})
          << "this machine's own account files changed";
      EXPECT_EQ(machine_->OnRealMachine(kStoryPaths), real_before_) << "left on this machine";
    }
  }

  // The installation program on this machine (no host root), and its enrolment record taken
  // into the directory, which knows the device as `status`.
  void InstallAndEnrol(const std::string& status) {
    const fs::path record = scratch_ / "enrolment.json";
    const fs::path out = scratch_ / "install.out";
    const int code =
        bp::system(Q7_INSTALL, "--tenant", kTenant, "--domain", domain_, "--enrolment-out",
                   record.string(), (bp::std_out & bp::std_err) > out.string());
    ASSERT_EQ(code, 0) << ReadAll(out);
    EXPECT_NE(ReadAll(out).find("host: this machine (Linux)"), std::string::npos) << ReadAll(out);
    const json enrolment = json::parse(ReadAll(record));
    fs::remove(record);  // it carries key material
    device_ = enrolment["deviceId"];
    Control("POST", "/tenants", json{{"id", kTenant}});
    Control("POST", "/devices",
            json{{"id", device_},
                 {"tenant", kTenant},
                 {"publicKey", enrolment["publicKey"]},
                 {"status", status},
                 {"metaKey", enrolment["deviceMetaKey"]}});
  }

  void StartAgent() {
    for (const char* f : {"agent.out", "agent.err"}) fs::remove(scratch_ / f);  // not truncated
    agent_ = bp::child(Q7_AGENT, bp::env["SSL_CERT_FILE"] = ca_file_,
                       bp::env["DBUS_SYSTEM_BUS_ADDRESS"] = logind_->Address(),
                       bp::std_out > (scratch_ / "agent.out").string(),
                       bp::std_err > (scratch_ / "agent.err").string());
  }
  void StopAgentCleanly() {
    ::kill(agent_.id(), SIGTERM);
    ASSERT_TRUE(Eventually([&] { return !agent_.running(); }, 15s)) << "the agent did not stop";
    agent_.wait();
    EXPECT_EQ(agent_.exit_code(), 0);
  }
  std::string Status() const { return ReadAll(kDataFolder / "device_status"); }
  std::string ServiceLog() const {
    return ReadAll(scratch_ / "agent.out") + ReadAll(scratch_ / "agent.err") +
           ReadAll(kDataFolder / "log/service.log");
  }
  bool LogHas(std::string_view text) const { return ServiceLog().find(text) != std::string::npos; }

  json Control(std::string_view method, std::string_view path, const json& body = {}) {
    auto answer = dirsim::CallControl(control_, method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body, nullptr, false);
  }
  std::size_t Received(std::string_view channel) {
    return Control("GET",
                   "/messages?device=" + device_ + "&channel=" + std::string(channel))["messages"]
        .size();
  }
  void Push(const std::string& channel, const json& data) {
    Control("POST", "/push", json{{"device", device_}, {"channel", channel}, {"data", data}});
  }
  // The directory's record of `id` changed by `change`, with its version raised.
  template <class F>
  void ChangeDirectoryUser(const std::string& id, F change) {
    json u = Control("GET", "/users?id=" + id);
    change(u);
    u["version"] = u["version"].get<int>() + 1;
    Control("POST", "/users", u);
  }

  // An active directory user whose password is `password`.
  json DirectoryUser(const std::string& id, const std::string& name, const std::string& password) {
    return q7::testing::ActiveDirectoryUser(Q7_LOGON, directory_, kTenant, kIterations, id, name,
                                            password);
  }

  // An account this machine's administrator makes (with a home folder and a password).
  void AddMachineAccount(const std::string& name) {
    platform::NewUser u;
    u.name = name;
    ASSERT_TRUE(accounts_->AddUser(u, "Local-Passw0rd!")) << name;
  }
  // The account's uid; 0 (never a managed account's) when there is no such account.
  static std::uint32_t Uid(std::string_view name) {
    const std::string uid = Field("passwd", name, 2);
    return uid.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(uid));
  }

  // The administrator's status view on this machine.
  json AgentStatus() {
    bp::ipstream out;
    bp::child ctl(Q7_AGENTCTL, "status", "--json", bp::std_out > out, bp::std_err > bp::null);
    const std::string text(std::istreambuf_iterator<char>(out), {});
    ctl.wait();
    return json::parse(text, nullptr, false);
  }

  // pamtester SERVICE USER authenticate acct_mgmt, the password on its standard input, under
  // pam_wrapper with the services of the scratch folder. Whether it ended with PAM result
  // `code` (pamtester reports the result's text on failure).
  ::testing::AssertionResult PamSignIn(const std::string& user, const std::string& password,
                                       int code) {
    const fs::path services = scratch_ / "pam.d";
    fs::create_directories(services);
    // No "socket=": the module finds the agent on its default pipe.
    const std::string module = Q7_PAM_MODULE;
    std::ofstream(services / "q7")
        << "auth required " << module << "\naccount required " << module << "\n";
    bp::opstream in;
    const fs::path err = scratch_ / "pamtester.err";
    fs::remove(err);  // a redirection does not truncate
    bp::child run(Q7_PAMTESTER, "q7", user, "authenticate", "acct_mgmt",
                  bp::std_in<in, bp::std_out> bp::null, bp::std_err > err.string(),
                  bp::env["LD_PRELOAD"] = Q7_PAM_WRAPPER, bp::env["PAM_WRAPPER"] = "1",
                  bp::env["PAM_WRAPPER_SERVICE_DIR"] = services.string());
    in << password << std::endl;
    in.pipe().close();
    run.wait();
    const std::string report = ReadAll(err);
    if (code == PAM_SUCCESS ? run.exit_code() == 0
                            : run.exit_code() != 0 &&
                                  report.find(pam_strerror(nullptr, code)) != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << user << ": wanted \"" << pam_strerror(nullptr, code)
                                         << "\", got status " << run.exit_code() << ": " << report;
  }

  static PrivateMachine* machine_;
  static inline std::string why_not_;

  fs::path scratch_, directory_;
  std::vector<std::string> real_before_;
  std::unique_ptr<q7::testing::MockLogind> logind_;
  std::optional<platform::linux_host::LogindSessions> sessions_;
  std::optional<platform::linux_host::LinuxAccounts> accounts_;
  bp::ipstream sim_out_;
  bp::child sim_, agent_;
  std::string ca_file_, domain_, device_;
  std::uint16_t control_ = 0;
};

PrivateMachine* LinuxStoryTest::machine_ = nullptr;

TEST_F(LinuxStoryTest, AWorkstationsAccountsAndSessionsFollowTheDirectory) {
  // The machine: an account for the directory's user and one of a local user; the directory
  // knows the first.
  AddMachineAccount("ada");
  AddMachineAccount("bob");
  ASSERT_TRUE(fs::is_directory("/home/ada"));
  Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
  const std::uint32_t uid = Uid("ada");
  ASSERT_NE(uid, 0U);

  // Installed and enrolled on this machine; the first run after installation, the restart,
  // and the directory's approval.
  ASSERT_NO_FATAL_FAILURE(InstallAndEnrol("staged"));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1; })) << ServiceLog();
  EXPECT_TRUE(LogHas("host: this machine (Linux)")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(StopAgentCleanly());
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "staged"; })) << ServiceLog();
  Control("POST", "/devices/status", json{{"id", device_}, {"status", "updated"}});
  Push("notifyDevice", json{{"action", "approve"}});
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; })) << ServiceLog();

  // The directory's user is kept in the machine's own account: full name in GECOS.
  ASSERT_TRUE(Eventually([&] { return Field("passwd", "ada", 4).starts_with("Ada Lovelace"); }))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] {
    const json v = AgentStatus();
    return v["server_connected"] == true && v["users"]["verifier_store"] == 1;
  })) << AgentStatus().dump();
  EXPECT_EQ(AgentStatus()["host"], "this machine (Linux)");
  EXPECT_TRUE(fs::is_socket(kPipe));

  // The user signs in through the PAM module with the directory's password, and only with it.
  EXPECT_TRUE(PamSignIn("ada", kPassword, PAM_SUCCESS));
  EXPECT_TRUE(PamSignIn("ada", "not the password", PAM_AUTH_ERR));

  // Renamed in the directory: the same account (uid, home folder) under the new name.
  ChangeDirectoryUser("u-ada", [](json& u) { u["username"] = "alovelace"; });
  // (usermod writes passwd, then shadow: the rename is done when both have it.)
  ASSERT_TRUE(Eventually([&] {
    return !Entry("passwd", "alovelace").empty() && Shadow("alovelace").present;
  })) << ServiceLog();
  EXPECT_TRUE(Entry("passwd", "ada").empty());
  EXPECT_EQ(Uid("alovelace"), uid);
  EXPECT_EQ(Field("passwd", "alovelace", 5), "/home/ada");
  EXPECT_TRUE(fs::is_directory("/home/ada"));
  EXPECT_TRUE(Shadow("alovelace").present);
  EXPECT_FALSE(Shadow("ada").present);
  EXPECT_FALSE(Shadow("alovelace").locked);
  EXPECT_TRUE(PamSignIn("alovelace", kPassword, PAM_SUCCESS));

  // Signed in twice, beside bob; disabled in the directory: locked and expired, and its
  // session ended, bob's not.
  ASSERT_EQ(logind_->AddSession("3", uid, "alovelace"), "");
  ASSERT_EQ(logind_->AddSession("4", Uid("bob"), "bob"), "");
  ChangeDirectoryUser("u-ada", [](json& u) { u["userStatus"] = "Disabled"; });
  ASSERT_TRUE(Eventually([&] { return Shadow("alovelace").locked && Shadow("alovelace").expired; }))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return logind_->Terminated() == std::vector<std::string>{"3"}; }))
      << ServiceLog();
  ASSERT_EQ(logind_->EndSession("3"), "");
  // Its sign-in is refused before the password exchange (the module's answer for that is a
  // system error at authentication).
  EXPECT_TRUE(PamSignIn("alovelace", kPassword, PAM_SYSTEM_ERR));
  EXPECT_TRUE(LogHas("user disabled (alovelace)"));

  // Enabled again: unlocked, not expired.
  ChangeDirectoryUser("u-ada", [](json& u) { u["userStatus"] = "Active"; });
  ASSERT_TRUE(Eventually([&] {
    return !Shadow("alovelace").locked && !Shadow("alovelace").expired;
  })) << ServiceLog();
  EXPECT_TRUE(PamSignIn("alovelace", kPassword, PAM_SUCCESS));

  // Made an administrator: a member of the machine's administrators group, and back out.
  const auto in_sudo = [] {
    for (const auto& m : Members("sudo")) {
      if (m == "alovelace") return true;
    }
    return false;
  };
  ChangeDirectoryUser("u-ada", [](json& u) { u["privilege"] = "administrator"; });
  ASSERT_TRUE(Eventually(in_sudo)) << ServiceLog();
  ChangeDirectoryUser("u-ada", [](json& u) { u["privilege"] = "general"; });
  ASSERT_TRUE(Eventually([&] { return !in_sudo(); })) << ServiceLog();

  // Signed in again, then deleted in the directory: the new session ended, the account
  // disabled and kept; bob's session was never asked to end.
  ASSERT_EQ(logind_->AddSession("5", uid, "alovelace"), "");
  ChangeDirectoryUser("u-ada", [](json& u) { u["forbidden"] = true; });
  ASSERT_TRUE(Eventually([&] {
    return logind_->Terminated() == std::vector<std::string>{"3", "5"};
  })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return Shadow("alovelace").locked; })) << ServiceLog();
  EXPECT_TRUE(PamSignIn("alovelace", kPassword, PAM_USER_UNKNOWN));
  EXPECT_EQ(Uid("alovelace"), uid);

  ASSERT_NO_FATAL_FAILURE(StopAgentCleanly());
  EXPECT_EQ(logind_->Terminated(), (std::vector<std::string>{"3", "5"}));
}

}  // namespace
}  // namespace q7::linux_e2e
