/*
 * Checks that a user counts as disabled only for the exact, case-sensitive status text; differing
 * case, a trailing space, an empty status and other words stay enabled.
 */
#include "lib/user/context/context.h"

#include <gtest/gtest.h>

namespace q7::user::context {
namespace {

TEST(UserCtxTest, OnlyExactDisabledIsDisabled) {
  const struct {
    const char* status;
    bool enabled;
  } cases[] = {
      {"Disabled", false}, {"disabled", true},  {"DISABLED", true},        {"", true},
      {"Active", true},    {"Disabled ", true}, {"PasswordExpired", true},
  };
  for (const auto& c : cases) {
    UserCtx u;
    u.UserStatus = c.status;
    EXPECT_EQ(u.IsEnabled(), c.enabled) << "status '" << c.status << "'";
  }
}

}  // namespace
}  // namespace q7::user::context
