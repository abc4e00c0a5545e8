// End to end, one workstation's life with the agent: installed and enrolled as "staged", the
// first run after installation, the restart, the directory's approval, a directory user kept
// in step with its local account, sign-ins online and offline, a rename in the directory, and
// the removal that wipes the credentials and leaves an administrator able to sign in. Then: a
// restart of the agent keeps everything it holds. The agent binary, the directory simulator
// and the logon component run as separate processes on loopback.
#include "tests/e2e/agent_fixture.h"

namespace q7::e2e {
namespace {

constexpr const char* kPassword = "correct horse battery";

class AgentStoryTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    // The machine: its own account for the directory user, and a local administrator that
    // is disabled like the built-in one, so that no administrator can sign in yet.
    AddLocalAccount("ada", false, true);
    AddLocalAccount("helpdesk", true, false);
    Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
  }

  // The first run after installation (one report, then idle until the restart) and the
  // restart behind it; ends when the agent has its master key and its store open.
  void InstallAndRestart() {
    StartAgent();
    ASSERT_TRUE(Eventually([&] {
      return Received("systemInfo") == 1 && Received("systemStatus") == 1;
    })) << ServiceLog();
    EXPECT_EQ(Status(), "reboot_needed");
    StopAgentCleanly();
    EXPECT_EQ(Status(), "init");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas("Verifier db ready"); })) << ServiceLog();
  }
};

TEST_F(AgentStoryTest, AWorkstationFromInstallationToRemoval) {
  SetDirectoryStatus("staged");
  InstallAndRestart();
  ASSERT_TRUE(Eventually([&] { return Status() == "staged"; })) << ServiceLog();
  // Staged: nothing is synchronised yet.
  EXPECT_FALSE(LogHas("Sync locally"));

  // The directory approves the device: the agent reconnects, learns its status, takes the
  // machine's administrator state and synchronises the directory's user with its account.
  SetDirectoryStatus("updated");
  Push("notifyDevice", json{{"action", "approve"}});
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogHas("Insert 'ada' into db done"); })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return FullName("ada") == "Ada Lovelace"; }));
  EXPECT_TRUE(Enabled("ada"));
  EXPECT_TRUE(fs::exists(Data("quit_manager")));
  // The administrator's view: connected, keys and stores ready, the user in both stores.
  // (The view's record is refreshed every second.)
  ASSERT_TRUE(Eventually([&] {
    const json v = AgentStatus();
    return v["server_connected"] == true && v["users"]["verifier_store"] == 1;
  })) << AgentStatus().dump();
  const json view = AgentStatus();
  EXPECT_EQ(view["agent"], "running");
  EXPECT_EQ(view["device_status"], "approved");
  EXPECT_EQ(view["master_key_ready"], true);
  EXPECT_EQ(view["verifier_store_ready"], true);
  EXPECT_EQ(view["users"]["verifier_store"], 1) << view.dump();
  EXPECT_EQ(view["users"]["random_store"], 1) << view.dump();

  // Online: the agent asks the directory about the user before the exchange.
  const std::size_t asked = Received("user");
  auto online = SignIn("ada", kPassword);
  EXPECT_EQ(online.status, 0) << online.err;
  EXPECT_EQ(online.replies, 5u);  // four handshake replies, then the r key
  EXPECT_EQ(Received("user"), asked + 1);
  EXPECT_NE(SignIn("ada", "not the password").status, 0);

  // Offline: the directory is gone; the user signs in from the local stores, and only with
  // the right password.
  StopSimulator();
  ASSERT_TRUE(Eventually([&] { return LogHas("create connection failed: "); })) << ServiceLog();
  auto offline = SignIn("ada", kPassword);
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(LogHas("fallback to get db user data"));
  EXPECT_NE(SignIn("ada", "not the password").status, 0);
  EXPECT_TRUE(Eventually([&] {
    const json v = AgentStatus();
    return v["server_connected"] == false && v["last_attempt"]["outcome"] == "failed";
  })) << AgentStatus().dump();

  // The directory returns: the agent is back within its back-off (at most 10 s between
  // attempts) and serves the new connection at once.
  const auto back = std::chrono::system_clock::now();
  RestartSimulator();
  ASSERT_TRUE(Eventually([&] { return ReceivedSince("deviceStatus", back) > 0; }, 20s))
      << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return LogCount("Sync locally = false") >= 2; })) << ServiceLog();

  // The directory renames the user; the local account (the same account) follows.
  const std::string sid = Account("ada")->sid;
  json renamed = Control("GET", "/users?id=u-ada");
  renamed["username"] = "alovelace";
  renamed["version"] = 2;
  Control("POST", "/users", renamed);
  ASSERT_TRUE(Eventually([&] { return Account("alovelace").has_value(); })) << ServiceLog();
  EXPECT_EQ(Account("alovelace")->sid, sid);
  EXPECT_FALSE(Account("ada").has_value());
  auto after_rename = SignIn("alovelace", kPassword);
  EXPECT_EQ(after_rename.status, 0) << after_rename.err;

  // The directory removes the device: the agent's next connection is refused, the status is
  // "removed", the credentials are gone, and the disabled administrator is enabled again
  // while the built-in one keeps the state recorded at approval.
  SetDirectoryStatus("removed");
  Push("notifyDevice", json{{"action", "remove"}});
  ASSERT_TRUE(Eventually([&] { return Status() == "removed"; })) << ServiceLog();
  // The stores are wiped last.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(Data("data/verifier.db")); })) << ServiceLog();
  EXPECT_TRUE(LogHas("create connection failed: server rejected"));
  EXPECT_TRUE(LogHas("DoQuit: There's no enabled admin, do quit"));
  EXPECT_TRUE(Enabled("helpdesk"));
  EXPECT_FALSE(Enabled("Administrator"));
  const std::size_t attempts = Attempts();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Attempts(), attempts) << "the agent tried again after the refusal";
  EXPECT_EQ(LiveConnections(), 0u);
  EXPECT_NE(SignIn("alovelace", kPassword).status, 0);
  EXPECT_TRUE(Enabled("alovelace"));  // the account itself stays with its owner
  EXPECT_TRUE(Eventually([&] {
    const json v = AgentStatus();
    return v["device_status"] == "removed" && v["last_attempt"]["outcome"] == "refused" &&
           v["users"]["random_store"] == 0;
  })) << AgentStatus().dump();

  StopAgentCleanly();
  EXPECT_EQ(Status(), "removed");
}

TEST_F(AgentStoryTest, ARestartKeepsEveryState) {
  WriteAll(Data("device_status"), "init");
  SetDirectoryStatus("updated");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return FullName("ada") == "Ada Lovelace"; })) << ServiceLog();
  const std::string tracked = ReadAll(Data("quit_manager"));
  const std::string signature = ReadAll(Data("device_signature"));
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : ActivityEvents()) n += e.find(text) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return count("taken over") == 1; })) << "no approval event";

  // A sign-in while the directory is away: the logon component reports it, the agent caches
  // the event until it can upload it. Then the agent is stopped before it could.
  StopSimulator();
  ASSERT_TRUE(Eventually([&] { return LogHas("create connection failed: "); })) << ServiceLog();
  const json event{{"level", 0},
                   {"log_time", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()},
                   {"actor", "ada"},
                   {"event", "user_login_succeeded"},
                   {"display_args", {"ada", "this workstation"}}};
  auto offline = SignIn("ada", kPassword, {"get_random_key", "add_activity=" + event.dump()});
  ASSERT_EQ(offline.status, 0) << offline.err;
  StopAgentCleanly();

  // Restart with the directory back (it keeps its users and devices, not what it received):
  // same status, same tracked administrator state, same hardware identity, the store opened
  // as it was (not rebuilt), no second approval, and the cached event is delivered.
  RestartSimulator();
  const std::size_t opened = LogCount("Verifier db ready");
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogCount("Verifier db ready") > opened; })) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return count("ada has signed in to this workstation") == 1; }))
      << ServiceLog();
  EXPECT_EQ(Status(), "approved");
  EXPECT_EQ(ReadAll(Data("quit_manager")), tracked);
  EXPECT_EQ(ReadAll(Data("device_signature")), signature);
  EXPECT_FALSE(LogHas("recover verifier db"));
  EXPECT_FALSE(LogHas("device_signature_changed"));
  EXPECT_EQ(count("taken over"), 0u) << "approval recorded again after the restart";
  auto again = SignIn("ada", kPassword);
  EXPECT_EQ(again.status, 0) << again.err;
  StopAgentCleanly();
  EXPECT_EQ(Status(), "approved");
}

}  // namespace
}  // namespace q7::e2e
