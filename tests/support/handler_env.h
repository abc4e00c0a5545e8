// Test fixture of the handler tests: one throw-away host root per test program with a data
// folder, real stores (the verifier store on SQLCipher, the random-key and activity stores), a
// host account store, and the process-wide conversation on an in-memory connection. For tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "platform/accounts.h"
#include "tests/support/websocket_session.h"

namespace q7::handler::testing {

namespace fs = std::filesystem;
namespace host = q7::platform;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    root = websocket::testing::InitTestLogging("q7_handler_test");
    std::ofstream(root / "component.debug", std::ios::app) << "lib_handler=5\n";
    fs::create_directories(root / "facts");
    std::ofstream(root / "facts" / "volumes.json")
        << R"([{"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\","mount_points":["C:\\"]}])";
    auto folder = utils::GetDataFolder();
    ASSERT_TRUE(folder);
    data = *folder;
    fs::create_directories(data / "data");
    ASSERT_TRUE(db::ActivityDb().InitWithPath((data / "activity.db").string()));
    ASSERT_TRUE(db::RandomDb().InitWithPath((data / "random.db").string()));
    std::vector<std::uint8_t> k(32, 0x5c);
    ASSERT_TRUE(rkey.Set(k));
  }
  void TearDown() override { fs::remove_all(root); }

  // Opens the verifier store again after a test destroyed it.
  static void OpenVerifier() {
    if (db::VerifierDb()->Initialized()) return;
    auto path = db::GetVerifierDbPath();
    ASSERT_TRUE(path);
    ASSERT_TRUE(db::VerifierDb()->InitWithPath(rkey, path->string()));
  }

  // The activity log on the program's activity store, as the service keeps one.
  static activity::Recorder& ActivityLog() {
    static activity::Recorder recorder(db::ActivityDb(), utils::ProcessSettings(), "test-host");
    return recorder;
  }

  static inline fs::path root;
  static inline fs::path data;
  static inline crypto::Protector rkey;
};

// Every test starts with no local accounts but the ones it adds, empty stores, no cached
// activity and the conversation connected.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::OpenVerifier();
    auto names = user::List();
    ASSERT_TRUE(names.status);
    for (const auto& n : names.names) (void)host::LocalAccounts().DeleteUser(n);  // built-ins stay
    ASSERT_TRUE(db::VerifierDb()->DeleteAll());
    ASSERT_TRUE(db::RandomDb().DeleteAllUsers());
    ClearActivity();
    utils::Flags().Set({utils::kVerifierStoreReady});
  }

  static void ClearActivity() {
    std::vector<std::uint64_t> ids;
    for (const auto& r : Activity()) ids.push_back(r.ID);
    ASSERT_TRUE(db::ActivityDb().DeleteActivityCache(ids));
  }
  static std::vector<db::ActivityCtx> Activity() {
    std::vector<db::ActivityCtx> out;
    EXPECT_TRUE(db::ActivityDb().ListActivityCache(100000, out));
    return out;
  }
  // "event arg0 arg1 ..." of every cached record, the host name left out.
  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& r : Activity()) {
      std::string line = r.Event;
      for (std::size_t i = 0; i + 1 < r.DisplayArgs.size(); ++i) line += " " + r.DisplayArgs[i];
      if (r.Event == "agent_approved") line = r.Event;
      out.push_back(line);
    }
    return out;
  }

  static void AddAccount(const std::string& name, bool admin = false, bool enabled = true,
                         const std::string& full_name = "") {
    host::NewUser u;
    u.name = name;
    u.full_name = full_name;
    u.priv = admin ? host::kUserPrivAdmin : host::kUserPrivUser;
    if (!enabled) u.flags |= host::kUfAccountDisable;
    ASSERT_TRUE(host::LocalAccounts().AddUser(u, "")) << name;
  }
  static void SignIn(const std::string& name) {
    ASSERT_TRUE(host::LocalAccounts().StartSession(name, "Console", host::SessionState::kActive));
  }
  static bool SignedIn(const std::string& name) {
    auto sessions = host::LocalAccounts().EnumSessions();
    EXPECT_TRUE(sessions);
    for (const auto& s : *sessions) {
      if (host::EqualFold(s.user, name)) return true;
    }
    return false;
  }
  static std::optional<host::UserAccount> Account(const std::string& name) {
    auto u = host::LocalAccounts().GetUser(name);
    if (!u) return std::nullopt;
    return *u;
  }
  static bool Enabled(const std::string& name) {
    auto u = Account(name);
    EXPECT_TRUE(u) << name;
    return u && (u->flags & host::kUfAccountDisable) == 0;
  }
  static std::vector<std::string> LocalNames() {
    auto names = user::List();
    EXPECT_TRUE(names.status);
    return names.names;
  }

  websocket::testing::LiveSession session_;
};

}  // namespace q7::handler::testing
