/*
 * Tests the process-wide account functions against temporary host roots. The main test has this
 * process and an external tool write to one account store at once and then checks that the changes
 * of both are there. The others cover the two functions that work without the shared instance:
 * name comparison and the excluded accounts.
 */
#include "lib/user/user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/user/platform/platform.h"
#include "platform/accounts.h"
#include "platform/testing/temp_host_root.h"

namespace q7::user {
namespace {

const std::string kService(kServiceAccountName);

// The agent's code in this process and the real q7-host tool in another change the same
// account store at the same time; every change of both must survive.
TEST(UserStoreSharing, AgentAndHostToolLoseNoChange) {
  const q7::platform::testing::TempHostRoot host{"user_share"};
  constexpr int kEach = 25;

  int tool_status = -1;
  std::thread tool([&] {
    // The tool runs in its own process, so the script passes it the temporary root through the
    // environment. `seq` includes its end, hence kEach - 1: tool0 to tool24. Each `|| exit 1`
    // turns a failed step into a non-zero status instead of letting the loop carry on.
    const std::string script = "export Q7_HOST_ROOT='" + host.Path().string() +
                               "'; for i in $(seq 0 " + std::to_string(kEach - 1) +
                               "); do '" Q7_HOST_TOOL
                               "' accounts add tool$i --disabled || exit 1; "
                               "'" Q7_HOST_TOOL
                               "' groups add Administrators tool$i || exit 1; done";
    tool_status = std::system(script.c_str());
  });
  for (int i = 0; i < kEach; ++i) {
    context::UserCtx u;
    u.Username = "agent" + std::to_string(i);
    u.DisplayName = "Agent " + std::to_string(i);
    u.Privilege = std::string(kPrivilegeAdministrator);
    ASSERT_TRUE(Create(u, "")) << u.Username;
    ASSERT_TRUE(SetEnabled(u.Username, false));
  }
  // Joining first makes `tool_status` readable without a race and ensures that all tool accounts
  // are written before the store is examined.
  tool.join();
  ASSERT_EQ(tool_status, 0);

  auto list = List();
  ASSERT_TRUE(list.status) << list.status.error().Message();
  const auto& names = list.names;
  // 2 built-in accounts plus 25 from each side, 52 in all.
  EXPECT_EQ(names.size(), 2u + 2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    for (const auto& name : {"agent" + std::to_string(i), "tool" + std::to_string(i)}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
      EXPECT_EQ(GetEnabled(name), false) << name;
      EXPECT_EQ(IsUserInAdminGroup(name), true) << name;
    }
  }
  EXPECT_EQ(GetDisplayName("AGENT7"), "Agent 7");
}

// No host root is set up here, as neither call needs the shared instance.
TEST(UserPackage, SameUsernameNeedsNoMachine) {
  EXPECT_TRUE(SameUsername("Ärger", "äRGER"));
  EXPECT_FALSE(SameUsername(kService, kService + "2"));
  EXPECT_TRUE(Is(ErrorLoggingOut(), ErrorDupLogout()));
}

TEST(UserPackage, ExcludedAccountsAreGuestAndTheServiceAccountInAnyCase) {
  q7::platform::testing::TempHostRoot host{"user_excluded"};
  // Built over this host's accounts and passed in explicitly, so the process-wide instance,
  // possibly made under another root, plays no part.
  user_platform::UserPlatform accounts(host.Host().accounts());
  std::string upper = kService;
  // std::toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& name :
       {std::string("guest"), std::string("GUEST"), std::string("Guest"), kService, upper}) {
    EXPECT_TRUE(IsExcludedAccount(accounts, name)) << name;
  }
  // Near misses: the whole name must match, so a prefix, an extra character or a leading space
  // does not count, and being built in does not exclude Administrator.
  for (const std::string& name : {std::string(""), std::string("guests"), std::string(" guest"),
                                  kService + "2", std::string("Administrator")}) {
    EXPECT_FALSE(IsExcludedAccount(accounts, name)) << name;
  }
}

}  // namespace
}  // namespace q7::user
