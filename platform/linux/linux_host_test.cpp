// The Linux host on a scratch root: where each area keeps its things, its settings file, and
// the machine's accounts read through it.
#include "platform/linux/linux_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pam/options.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/registry.h"

namespace q7::platform::linux_host {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty root folder below the temporary directory. The process id in its name
// keeps test programs running at the same time apart, and SetUp first clears what an earlier run
// with the same id may have left.
class LinuxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("q7_linux_host_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Only the folder is made, not host.conf, so a test that writes no settings gets the defaults.
    fs::create_directories(root_ / "etc/velmq7ia");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
  // text is on disk before the next load.
  void Write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  fs::path root_;
};

// Loads three kinds of settings in turn: no file, a file that sets four keys, and a series of
// files that must each be refused.
TEST_F(LinuxHostTest, SettingsFileGivesTheAccountMappingAndRefusesWhatItCannotRead) {
  auto defaults = LoadLinuxHostConfig(root_);
  ASSERT_TRUE(defaults) << defaults.error().Message();
  EXPECT_EQ(defaults->accounts.admins_group, "sudo");
  EXPECT_EQ(defaults->accounts.guest, "guest");
  EXPECT_EQ(defaults->accounts.root, root_);

  // Covers the line forms the parser takes: a full comment line, a comment after a value ("admin"
  // remains once it is cut and trimmed), no blanks around '=', and an empty value that must
  // override the default guest name.
  Write("etc/velmq7ia/host.conf",
        "# the workstation's choices\n"
        "admins_group = wheel\n"
        "administrator=admin   # the built-in one\n"
        "guest =\n"
        "uid_min = 2000\n");
  auto set = LoadLinuxHostConfig(root_);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->accounts.admins_group, "wheel");
  EXPECT_EQ(set->accounts.administrator, "admin");
  EXPECT_EQ(set->accounts.guest, "");
  EXPECT_EQ(set->accounts.uid_min, 2000u);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"admins_group\n", "line 1: expected \"key = value\""},
      {"\nadmins_group = ro ot\n", "line 2: 'ro ot' is not a group name"},
      {"guest = -x\n", "'-x' is not an account name"},
      {"uid_min = 12a\n", "'12a' is not a number"},
      {"uid_min = 0\n", "includes root"},
      {"uid_min = 5000\nuid_max = 4000\n", "is empty"},
      {"colour = blue\n", "unknown key 'colour'"},
  };
  for (const auto& c : bad) {
    Write("etc/velmq7ia/host.conf", c.text);
    auto r = LoadLinuxHostConfig(root_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(fmt::format("{}", r.error()).find(c.error), std::string::npos)
        << c.text << " -> " << r.error().Message();
  }
}

// Builds a small account database with root and one ordinary user, then checks through the
// composed host that paths, registry and accounts all resolve below the scratch root.
TEST_F(LinuxHostTest, EachAreaKeepsItsThingsInTheMachinesOwnFolders) {
  Write("etc/passwd",
        "root:x:0:0:root:/root:/bin/bash\nann:x:1000:100:Ann Lee,,,:/home/ann:/bin/sh\n");
  Write("etc/shadow", "root:*:19000:0:99999:7:::\nann:!:19000:0:99999:7:::\n");
  Write("etc/group", "root:x:0:\nsudo:x:27:ann\nusers:x:100:\n");
  Write("etc/gshadow", "root:*::\nsudo:*::ann\nusers:*::\n");
  // These limits decide which accounts are managed: ann's uid 1000 is just inside, root's 0 is
  // outside, which is why the last lookup must fail.
  Write("etc/login.defs", "UID_MIN 1000\nUID_MAX 60000\n");
  auto config = LoadLinuxHostConfig(root_);
  ASSERT_TRUE(config) << config.error().Message();
  LinuxHost host(std::move(*config));

  EXPECT_EQ(*host.files().CommonAppDataFolder(), root_ / "var/lib/velmq7ia");
  // The Windows pipe prefix is dropped, and the rest becomes the socket's file name.
  EXPECT_EQ(*host.pipes().PipePath("\\\\.\\pipe\\velmq7ia-service"),
            root_ / "run/velmq7ia/velmq7ia-service");
  // Where the PAM module looks by default.
  EXPECT_EQ(*host.pipes().PipePath("velmq7ia-service"),
            root_ / fs::path(pam::kDefaultSocket).relative_path());

  ASSERT_TRUE(host.registry().SetValue("HKLM\\SOFTWARE\\Q7", "Mode", {RegType::kString, "x"}));
  EXPECT_TRUE(fs::exists(root_ / "etc/velmq7ia/registry.json"));
  auto key = host.registry().OpenKey("HKLM\\SOFTWARE\\Q7");
  ASSERT_TRUE(key) << key.error().Message();
  // Stored as "Mode" and read as "mode": value names match without regard to case.
  EXPECT_EQ(key->Get("mode")->data, "x");

  // The machine's own account, in the administrators group; root is not an account here.
  auto ann = host.accounts().GetUser("ann");
  ASSERT_TRUE(ann) << ann.error().Message();
  EXPECT_EQ(ann->full_name, "Ann Lee");
  auto groups = host.accounts().GetUserLocalGroups("ann", 0);
  ASSERT_TRUE(groups) << groups.error().Message();
  // The group's name is looked up by its SID, so the check does not spell out which group plays
  // the administrators; with no host.conf it is "sudo", which lists ann.
  auto admins = host.accounts().LookupName(std::string(kSidBuiltinAdministrators));
  ASSERT_TRUE(admins) << admins.error().Message();
  EXPECT_NE(std::find(groups->begin(), groups->end(), *admins), groups->end());
  EXPECT_FALSE(host.accounts().GetUser("root"));
}

}  // namespace
}  // namespace q7::platform::linux_host
