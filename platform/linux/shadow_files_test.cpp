// The account-file readers on lines the tools leave alone: whatever is not a well-formed entry
// is skipped, never read as a half entry.
#include "platform/linux/shadow_files.h"

#include <gtest/gtest.h>

namespace q7::platform::linux_host {
namespace {

TEST(ShadowFiles, SkipWhatIsNotAnEntry) {
  // Only the last two lines are entries. The others fall to a skipped first character, an empty
  // line, a count of four fields, an unsigned id given as -1, one above 4294967295 and an empty
  // name. The final line also shows that a missing newline loses nothing.
  const auto passwd = ParsePasswd(
      "# comment\n"
      "\n"
      "+nisuser::::::\n"
      "short:x:1000:100\n"
      "baduid:x:-1:100::/h:/bin/sh\n"
      "big:x:99999999999:100::/h:/bin/sh\n"
      ":x:1001:100::/h:/bin/sh\n"
      "ok:x:1002:100:Full Name,,,:/home/ok:/bin/sh\n"
      "nonl:x:1003:100::/h:/bin/sh");
  ASSERT_EQ(passwd.size(), 2U);
  EXPECT_EQ(passwd[0].name, "ok");
  EXPECT_EQ(passwd[0].uid, 1002U);
  EXPECT_EQ(passwd[0].gecos, "Full Name,,,");
  EXPECT_EQ(passwd[0].home, "/home/ok");
  EXPECT_EQ(passwd[1].name, "nonl");

  // Both kept lines have nine fields; the eighth is the expiry, 1 for a and empty for b. The line
  // of c has only three.
  const auto shadow = ParseShadow("a:$y$x:19000:0:99999:7::1:\nb:!:19000:0:99999:7:::\nc:!:1\n");
  ASSERT_EQ(shadow.size(), 2U);
  EXPECT_EQ(std::string(shadow[0].password.data(), shadow[0].password.size()), "$y$x");
  EXPECT_EQ(shadow[0].expire, 1);
  EXPECT_FALSE(shadow[1].expire);

  const auto group = ParseGroup("sudo:x:27:a,,b\nusers:x:100:\nbad:x:y:a\n");
  ASSERT_EQ(group.size(), 2U);
  EXPECT_EQ(group[0].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(group[1].members.empty());
}

TEST(ShadowFiles, LoginDefsTakesTheLastSettingOfAKey) {
  // Neither the commented setting nor SYS_UID_MIN may count as UID_MIN.
  const std::string defs =
      "# UID_MIN 5\nUID_MIN\t\t 1000\nUID_MAX 60000\nUID_MIN 2000\nSYS_UID_MIN 100\n";
  EXPECT_EQ(LoginDefsValue(defs, "UID_MIN"), "2000");
  EXPECT_EQ(LoginDefsValue(defs, "UID_MAX"), "60000");
  EXPECT_FALSE(LoginDefsValue(defs, "GID_MIN"));
}

}  // namespace
}  // namespace q7::platform::linux_host
