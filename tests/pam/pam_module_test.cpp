// End to end: the PAM module as a login program meets it. pamtester runs PAM stacks written
// into the test's own folder (pam_wrapper points libpam there; nothing of the machine's PAM
// configuration is read), with the real pam_velmq7ia.so talking to the real agent, which talks
// to the directory simulator. Each result is read from pamtester's report of the PAM result.
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/logon/flows.h"
#include "platform/pipe.h"
#include "sign/crypto/crypto.h"
#include "tests/e2e/agent_fixture.h"

namespace q7::e2e {
namespace {

constexpr const char* kAdaPassword = "ada's long passphrase";
constexpr const char* kEveOld = "eve's old secret";

struct PamRun {
  int status = -1;
  std::string err;  // pamtester's report: the PAM result's text on failure
  std::chrono::milliseconds took{};
};

class PamModuleTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    auto tenant_key = sign::crypto::GenerateRsaKey(2048);
    ASSERT_TRUE(tenant_key);
    const std::string tenant_public = *sign::crypto::PublicKeyOf(*tenant_key);
    Control("POST", "/tenants",
            json{{"id", kTenant},
                 {"publicKey", tenant_public},
                 {"rsaPublicKey", tenant_public},
                 {"minPasswordLen", 8},
                 {"passwordPolicy", 0}});
    // The agent looks up the machine's accounts in the directory.
    AddLocalAccount("ada", false, true);
    Control("POST", "/users", DirectoryUser("u-ada", "ada", kAdaPassword));
    services_ = root_.Path() / "pam.d";
    fs::create_directories(services_);
    const std::string module = std::string(Q7_PAM_MODULE) +
                               " socket=" + (root_.Path() / "pipe/velmq7ia-service").string() +
                               " debug";
    // The directory's stack: the module decides, or a local module takes over.
    WriteService("q7-permit", "auth sufficient " + module + "\nauth required pam_permit.so\n");
    WriteService("q7-deny", "auth sufficient " + module + "\nauth required pam_deny.so\n");
    WriteService("q7", "auth required " + module + "\naccount required " + module +
                           "\npassword required " + module + "\nsession required " + module + "\n");
  }

  void WriteService(const std::string& name, const std::string& text) {
    std::ofstream(services_ / name) << text;
  }

  // The agent after its installation run and the restart behind it, connected, with `users`
  // directory users in its store.
  void StartReadyAgent(int users) {
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1; })) << ServiceLog();
    StopAgentCleanly();
    StartAgent();
    ASSERT_TRUE(Eventually([&] {
      const json v = AgentStatus();
      return v["server_connected"] == true && v["users"]["verifier_store"] == users;
    })) << AgentStatus().dump();
  }

  // pamtester SERVICE USER OPERATION... with `input` as the answers to the prompts, one a line.
  PamRun Pam(const std::string& service, const std::string& user, std::vector<std::string> ops,
             const std::vector<std::string>& input) {
    std::vector<std::string> args = {service, user};
    args.insert(args.end(), ops.begin(), ops.end());
    bp::opstream in;
    const fs::path err = root_.Path() / "pamtester.err";
    fs::remove(err);  // a redirection does not truncate: no earlier run's report may remain
    const auto start = Clock::now();
    bp::child run(Q7_PAMTESTER, bp::args(args), bp::std_in<in, bp::std_out> bp::null,
                  bp::std_err > err.string(), bp::env["LD_PRELOAD"] = Q7_PAM_WRAPPER,
                  bp::env["PAM_WRAPPER"] = "1",
                  bp::env["PAM_WRAPPER_SERVICE_DIR"] = services_.string());
    for (const auto& line : input) in << line << std::endl;
    in.pipe().close();
    run.wait();
    PamRun r;
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    r.status = run.exit_code();
    r.err = ReadAll(err);
    return r;
  }

  // Whether pamtester ended with PAM result `code` (its text is what pamtester reports).
  static ::testing::AssertionResult Ended(const PamRun& r, int code) {
    if (code == PAM_SUCCESS) {
      if (r.status == 0) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "failed: " << r.err;
    }
    const std::string text = pam_strerror(nullptr, code);
    if (r.status != 0 && r.err.find(text) != std::string::npos)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "wanted \"" << text << "\", got status " << r.status << ": " << r.err;
  }

  std::size_t ActivityWith(std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : ActivityEvents()) n += e.find(text) != std::string::npos;
    return n;
  }

  json DirectoryRecord(const std::string& id) { return Control("GET", "/users?id=" + id); }

  fs::path services_;
};

TEST_F(PamModuleTest, SignsInOnlineAndOfflineAndReportsTheSignIns) {
  StartReadyAgent(1);
  EXPECT_TRUE(Ended(Pam("q7", "ada", {"authenticate", "acct_mgmt", "open_session"}, {kAdaPassword}),
                    PAM_SUCCESS));
  EXPECT_TRUE(Ended(Pam("q7", "ada", {"authenticate"}, {"not the password"}), PAM_AUTH_ERR));

  // A name the directory does not know (and an excluded one) is not the module's: in a
  // "sufficient" stack the next module decides.
  EXPECT_TRUE(Ended(Pam("q7", "nobody-here", {"authenticate"}, {"x"}), PAM_USER_UNKNOWN));
  EXPECT_TRUE(Ended(Pam("q7", "guest", {"authenticate"}, {"x"}), PAM_USER_UNKNOWN));
  EXPECT_TRUE(Ended(Pam("q7-permit", "nobody-here", {"authenticate"}, {"x"}), PAM_SUCCESS));
  EXPECT_TRUE(Ended(Pam("q7-deny", "nobody-here", {"authenticate"}, {"x"}), PAM_AUTH_ERR));
  EXPECT_TRUE(Ended(Pam("q7-deny", "ada", {"authenticate"}, {kAdaPassword}), PAM_SUCCESS));

  // What reached the directory so far: the agent uploads a batch, then pauses a minute on the
  // connection, so a sign-in's record may still wait in its store.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string signed_in = std::string("ada has signed in to ") + host;
  const std::string failed = std::string("ada has failed to sign in to ") + host;
  const std::size_t signed_in_online = ActivityWith(signed_in);
  const std::size_t failed_online = ActivityWith(failed);

  // Offline: the directory is gone; the agent's local store signs the user in.
  StopSimulator();
  ASSERT_TRUE(Eventually([&] { return LogHas("create connection failed: "); })) << ServiceLog();
  EXPECT_TRUE(Ended(Pam("q7", "ada", {"authenticate", "acct_mgmt", "open_session"}, {kAdaPassword}),
                    PAM_SUCCESS));
  EXPECT_TRUE(Ended(Pam("q7", "ada", {"authenticate"}, {"not the password"}), PAM_AUTH_ERR));

  // The directory comes back (it keeps no messages across a restart): the agent reconnects
  // and uploads every sign-in event it holds, online and offline ones, the successful sessions
  // and the wrong passwords, none lost.
  RestartSimulator();
  ASSERT_TRUE(Eventually(
      [&] {
        return ActivityWith(signed_in) >= 1 && ActivityWith(failed) >= 1 &&
               signed_in_online + ActivityWith(signed_in) >= 2 &&
               failed_online + ActivityWith(failed) >= 2;
      },
      40s))
      << signed_in_online << " + " << ActivityWith(signed_in) << " sign-ins, " << failed_online
      << " + " << ActivityWith(failed) << " failures\n"
      << ServiceLog();

  // The agent stopped: the module cannot get the user's facts, at once, and a local module
  // can take over.
  StopAgentCleanly();
  const PamRun gone = Pam("q7", "ada", {"authenticate"}, {kAdaPassword});
  EXPECT_TRUE(Ended(gone, PAM_AUTHINFO_UNAVAIL));
  EXPECT_LT(gone.took, 5s);
  EXPECT_TRUE(Ended(Pam("q7-permit", "ada", {"authenticate"}, {kAdaPassword}), PAM_SUCCESS));
}

// An agent that takes the connection and never answers holds the login program no longer than
// the module's time-out.
TEST_F(PamModuleTest, AnAgentThatDoesNotAnswerIsGivenUpInBoundedTime) {
  auto listener = platform::ListenPipe("stuck");
  ASSERT_TRUE(listener) << listener.error().Message();
  WriteService("q7-stuck", "auth required " + std::string(Q7_PAM_MODULE) + " timeout=2 socket=" +
                               (root_.Path() / "pipe/stuck").string() + "\n");
  const PamRun r = Pam("q7-stuck", "ada", {"authenticate"}, {kAdaPassword});
  EXPECT_TRUE(Ended(r, PAM_AUTHINFO_UNAVAIL));
  EXPECT_GE(r.took, 2s);
  EXPECT_LT(r.took, 6s);
  (void)(*listener)->Close();
}

TEST_F(PamModuleTest, AnExpiredPasswordIsReplacedThroughChauthtok) {
  json eve = DirectoryUser("u-eve", "eve", kEveOld);
  eve["userStatus"] = "PasswordExpired";
  Control("POST", "/users", eve);
  AddLocalAccount("eve", false, true);
  StartReadyAgent(2);
  EXPECT_TRUE(Ended(Pam("q7", "ada", {"acct_mgmt"}, {}), PAM_SUCCESS));
  EXPECT_TRUE(
      Ended(Pam("q7", "eve", {"authenticate", "acct_mgmt"}, {kEveOld}), PAM_NEW_AUTHTOK_REQD));

  // The new password twice, and it must match.
  EXPECT_TRUE(Ended(Pam("q7", "eve", {"chauthtok"}, {kEveOld, "eve's new one", "eve's typo"}),
                    PAM_AUTHTOK_ERR));
  EXPECT_TRUE(Ended(Pam("q7", "eve", {"chauthtok"}, {"not it", "eve's new one", "eve's new one"}),
                    PAM_AUTH_ERR));
  EXPECT_TRUE(Ended(Pam("q7", "eve", {"chauthtok"}, {kEveOld, "eve's new one", "eve's new one"}),
                    PAM_SUCCESS));
  EXPECT_EQ(DirectoryRecord("u-eve")["userStatus"], "Active");
  ASSERT_TRUE(Eventually([&] {
    return Ended(Pam("q7", "eve", {"authenticate", "acct_mgmt"}, {"eve's new one"}), PAM_SUCCESS);
  }));
  EXPECT_TRUE(Ended(Pam("q7", "eve", {"authenticate"}, {kEveOld}), PAM_AUTH_ERR));
}

TEST_F(PamModuleTest, AFirstPasswordIsSetWithAOneTimeCode) {
  Control("POST", "/users",
          json{{"tenant", kTenant},
               {"id", "u-pat"},
               {"username", "pat"},
               {"displayName", "Pat"},
               {"hashType", "pbkdf2-sha256"},
               {"hashMeta", "iterations=" + std::to_string(logon::kDefaultIterations)},
               {"userStatus", "PasswordPending"},
               {"privilege", "general"},
               {"version", 1}});
  AddLocalAccount("pat", false, true);
  StartReadyAgent(2);
  EXPECT_TRUE(Ended(Pam("q7", "pat", {"acct_mgmt"}, {}), PAM_NEW_AUTHTOK_REQD));
  EXPECT_TRUE(Ended(Pam("q7", "pat", {"authenticate"}, {"anything"}), PAM_SYSTEM_ERR));

  // pamtester waits for the code the directory sends to the person; the test reads it from
  // the directory and types it, then the new password twice.
  bp::opstream in;
  const fs::path err = root_.Path() / "activate.err";
  bp::child run(Q7_PAMTESTER, "q7", "pat", "chauthtok", bp::std_in<in, bp::std_out> bp::null,
                bp::std_err > err.string(), bp::env["LD_PRELOAD"] = Q7_PAM_WRAPPER,
                bp::env["PAM_WRAPPER"] = "1",
                bp::env["PAM_WRAPPER_SERVICE_DIR"] = services_.string());
  std::string code;
  ASSERT_TRUE(Eventually([&] {
    code = DirectoryRecord("u-pat").value("otp", "");
    return !code.empty();
  })) << ServiceLog();
  in << code << std::endl
     << "pat's first password" << std::endl
     << "pat's first password" << std::endl;
  in.pipe().close();
  run.wait();
  EXPECT_EQ(run.exit_code(), 0) << ReadAll(err);
  EXPECT_EQ(DirectoryRecord("u-pat")["userStatus"], "Active");
  ASSERT_TRUE(Eventually([&] {
    return Ended(Pam("q7", "pat", {"authenticate", "acct_mgmt"}, {"pat's first password"}),
                 PAM_SUCCESS);
  }));
}

}  // namespace
}  // namespace q7::e2e
