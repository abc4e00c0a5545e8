#include "lib/quit_manager/quit_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/user/context/accounts.h"
#include "lib/user/platform/platform.h"
#include "lib/utils/data_folder.h"
#include "platform/accounts.h"
#include "platform/shared_file.h"
#include "platform/testing/temp_host_root.h"

namespace q7::quit_manager {
namespace {

namespace fs = std::filesystem;
namespace host = q7::platform;
using namespace std::chrono_literals;

const std::string kService(user::context::kServiceAccountName);

// A machine on a temporary host root: the built-in Administrator (disabled), the agent's
// service account (an enabled administrator) and the managers under test.
class QuitManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto folder = utils::GetDataFolder();
    ASSERT_TRUE(folder);
    fs::create_directories(*folder);
    file_ = *folder / "quit_manager";
    Add(kService, true, true);
    users_ = std::make_unique<user_platform::UserPlatform>(store());
    lock_ = utils::NewSystemLock("Q7IdentityAgentUserSync");
    manager_ = std::make_unique<Manager>(
        *users_, *lock_, [] { return false; }, file_, 1s);
  }

  host::Accounts& store() { return host::LocalAccounts(); }
  void Add(const std::string& name, bool admin, bool enabled) {
    host::NewUser u;
    u.name = name;
    u.priv = admin ? host::kUserPrivAdmin : host::kUserPrivUser;
    if (!enabled) u.flags |= host::kUfAccountDisable;
    ASSERT_TRUE(store().AddUser(u, "")) << name;
  }
  bool Enabled(const std::string& name) {
    auto u = store().GetUser(name);
    EXPECT_TRUE(u) << name;
    return u && (u->flags & host::kUfAccountDisable) == 0;
  }
  std::string FileText() {
    auto text = host::ReadSharedFile(file_);
    return text && *text ? **text : std::string("<none>");
  }

  host::testing::TempHostRoot host_{"quit"};
  const fs::path& root_ = host_.Path();
  fs::path file_;
  std::unique_ptr<user_platform::UserPlatform> users_;
  std::unique_ptr<utils::ISystemLock> lock_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(QuitManagerTest, TrackIsWrittenOnceAndNeverAgain) {
  ASSERT_TRUE(manager_->Track());
  EXPECT_EQ(FileText(), R"({"user_map":{"Administrator":{"enabled":false}}})");
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Later approvals change nothing, whatever the account's state is by then.
  ASSERT_TRUE(store().SetUserFlags("Administrator", host::kUfScript));
  ASSERT_TRUE(manager_->Track());
  EXPECT_EQ(FileText(), R"({"user_map":{"Administrator":{"enabled":false}}})");
  auto decoded = DecodeQuitManager(FileText());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->UserMap.at("Administrator").Enabled);
}

TEST_F(QuitManagerTest, TrackWithoutAdministratorAndWhenTheStoreFails) {
  ASSERT_TRUE(store().RenameUser("Administrator", "LocalBoss"));
  ASSERT_TRUE(manager_->Track());
  EXPECT_EQ(FileText(), R"({"user_map":{}})");

  // An account that cannot be read is not recorded as missing: nothing is written and the
  // next approval tries again.
  fs::remove(file_);
  ASSERT_TRUE(store().RenameUser("LocalBoss", "Administrator"));
  const fs::path accounts = root_ / "accounts.json";
  const std::string good = *host::ReadSharedFile(accounts).value();
  ASSERT_TRUE(host::WriteFileAtomic(accounts, "{broken"));
  EXPECT_FALSE(manager_->Track());
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(host::WriteFileAtomic(accounts, good));
  ASSERT_TRUE(manager_->Track());
  EXPECT_EQ(FileText(), R"({"user_map":{"Administrator":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, EnabledDirectoryAdminMeansNoChange) {
  Add("diradmin", true, true);
  Add("otheradmin", true, false);
  ASSERT_TRUE(manager_->Track());
  manager_->DoQuit();
  EXPECT_FALSE(Enabled("Administrator"));
  EXPECT_FALSE(Enabled("otheradmin"));
  EXPECT_TRUE(Enabled("diradmin"));
}

TEST_F(QuitManagerTest, OnlyServiceAccountEnabledEnablesAdminsThenRecoversTracked) {
  Add("diradmin", true, false);
  Add("plainuser", false, false);
  Add("nested", false, false);
  ASSERT_TRUE(store().AddGroup("Helpdesk", ""));
  ASSERT_TRUE(store().AddGroupMember("Helpdesk", "nested"));
  ASSERT_TRUE(store().AddGroupMember("Administrators", "Helpdesk"));
  ASSERT_TRUE(manager_->Track());
  // The service account in other letter case is still the service account.
  ASSERT_TRUE(store().RenameUser(kService, "VelmQ7IAaccount"));

  manager_->DoQuit();
  EXPECT_TRUE(Enabled("diradmin"));
  EXPECT_TRUE(Enabled("nested"));
  EXPECT_TRUE(Enabled(kService));
  EXPECT_FALSE(Enabled("plainuser"));
  // Enabled by the recovery of administrators, then put back to its recorded state.
  EXPECT_FALSE(Enabled("Administrator"));
  EXPECT_EQ(FileText(), R"({"user_map":{"Administrator":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, UnreadableTrackingFileStillEnablesAdmins) {
  Add("diradmin", true, false);
  for (const char* content :
       {"", "not json", R"({"user_map": {"Administrator": {"enabled": "no"}}})"}) {
    ASSERT_TRUE(store().SetUserFlags("Administrator", host::kUfScript | host::kUfAccountDisable));
    ASSERT_TRUE(store().SetUserFlags("diradmin", host::kUfScript | host::kUfAccountDisable));
    if (*content == '\0') {
      fs::remove(file_);
    } else {
      ASSERT_TRUE(host::WriteFileAtomic(file_, content));
    }
    manager_->DoQuit();
    EXPECT_TRUE(Enabled("diradmin")) << content;
    EXPECT_TRUE(Enabled("Administrator")) << content;  // nothing to put it back to
  }
}

TEST_F(QuitManagerTest, NoLockOrNoAccountListMeansNoChange) {
  Add("diradmin", true, false);
  ASSERT_TRUE(manager_->Track());
  // Another holder of the lock file (as another process would be) keeps it for the whole
  // attempt.
  std::promise<void> held, release;
  std::jthread holder([&] {
    auto other = utils::NewSystemLock("Q7IdentityAgentUserSync");
    const bool locked = static_cast<bool>(other->Lock());
    held.set_value();
    release.get_future().wait();
    if (locked) (void)other->Unlock();
  });
  held.get_future().wait();
  manager_->DoQuit();
  EXPECT_FALSE(Enabled("diradmin"));
  release.set_value();
  holder.join();

  const fs::path accounts = root_ / "accounts.json";
  const std::string good = *host::ReadSharedFile(accounts).value();
  ASSERT_TRUE(host::WriteFileAtomic(accounts, "[]"));
  manager_->DoQuit();  // the accounts cannot be listed: nothing to do, no crash
  ASSERT_TRUE(host::WriteFileAtomic(accounts, good));
  EXPECT_FALSE(Enabled("diradmin"));
  // With the lock free and the store readable the same call does its work.
  manager_->DoQuit();
  EXPECT_TRUE(Enabled("diradmin"));
}

}  // namespace
}  // namespace q7::quit_manager
