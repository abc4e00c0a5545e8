// The module's decisions without an agent: which PAM result each answer of the pipe gives, and
// how the options of a service line are read.
#include <gtest/gtest.h>
#include <security/_pam_types.h>

#include <vector>

#include "pam/options.h"
#include "pam/results.h"

namespace q7::pam {
namespace {

// Leaves `success` at its default, which has to be false for these replies to reach the code
// tables.
logon::Reply Refused(int code, std::string reason = {}) {
  logon::Reply r;
  r.code = code;
  r.reason = std::move(reason);
  return r;
}
logon::Reply Accepted() {
  logon::Reply r;
  r.success = true;
  return r;
}

TEST(PamResults, SignIn) {
  EXPECT_EQ(SignInResult(Accepted()), PAM_SUCCESS);
  // Codes 8 and 10 have results of their own in AccountResult but not at sign-in; 1 stands for a
  // code with no case.
  const struct {
    int code;
    int want;
  } cases[] = {{3, PAM_AUTH_ERR},   {5, PAM_USER_UNKNOWN}, {6, PAM_AUTHINFO_UNAVAIL},
               {8, PAM_SYSTEM_ERR}, {10, PAM_SYSTEM_ERR},  {1, PAM_SYSTEM_ERR}};
  for (const auto& c : cases) EXPECT_EQ(SignInResult(Refused(c.code)), c.want) << c.code;
  // The wrapped error shows that Is() still finds the unreachable agent beneath added context.
  EXPECT_EQ(SignInResult(Wrapf(logon::ErrAgentUnreachable(), "x")), PAM_AUTHINFO_UNAVAIL);
  EXPECT_EQ(SignInResult(Error("agent proof rejected")), PAM_SYSTEM_ERR);
}

TEST(PamResults, Account) {
  EXPECT_EQ(AccountResult(Accepted(), false), PAM_SUCCESS);
  EXPECT_EQ(AccountResult(Accepted(), true), PAM_NEW_AUTHTOK_REQD);
  // Each row passes `expired` as false, so for code 10 PAM_NEW_AUTHTOK_REQD comes from the reply
  // alone.
  const struct {
    int code;
    int want;
  } cases[] = {{10, PAM_NEW_AUTHTOK_REQD}, {8, PAM_ACCT_EXPIRED}, {9, PAM_PERM_DENIED},
               {7, PAM_PERM_DENIED},       {5, PAM_USER_UNKNOWN}, {6, PAM_AUTHINFO_UNAVAIL},
               {1, PAM_SYSTEM_ERR}};
  for (const auto& c : cases) EXPECT_EQ(AccountResult(Refused(c.code), false), c.want) << c.code;
}

TEST(PamResults, PasswordChange) {
  EXPECT_EQ(ChangeResult(logon::FlowEnd{true, {}, {}, {}}), PAM_SUCCESS);
  EXPECT_EQ(ChangeResult(logon::FlowEnd{false, "auth", Refused(3), {}}), PAM_AUTH_ERR);
  // A successful reply is not enough: the flow ended with `done` false, so the change still counts
  // as failed.
  EXPECT_EQ(ChangeResult(logon::FlowEnd{false, "user_verify_otp", Accepted(), {}}),
            PAM_AUTHTOK_ERR);
  // Code 6 gives the same result outside the "auth" step, unlike codes 3 and 5.
  EXPECT_EQ(ChangeResult(logon::FlowEnd{false, "reset_user_password", Refused(6), {}}),
            PAM_AUTHINFO_UNAVAIL);
  // Differs from SignInResult, where an error other than the unreachable agent gives
  // PAM_SYSTEM_ERR.
  EXPECT_EQ(ChangeResult(Error("no new password given")), PAM_AUTHTOK_ERR);
  EXPECT_EQ(ChangeResult(Wrapf(logon::ErrAgentUnreachable(), "x")), PAM_AUTHINFO_UNAVAIL);
}

TEST(PamOptions, ReadsTheServiceLine) {
  // Holds options only, with no program name in front, so parsing starts at index 0.
  std::vector<const char*> argv = {"debug", "try_first_pass", "socket=/run/x/pipe", "timeout=3"};
  Options o = ParseOptions(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.try_first_pass);
  EXPECT_FALSE(o.use_first_pass);
  EXPECT_EQ(o.socket, "/run/x/pipe");
  EXPECT_EQ(o.timeout, std::chrono::seconds(3));
  EXPECT_TRUE(o.rejected.empty());

  // A relative socket, a time-out out of range and an unknown word are refused; defaults stay.
  argv = {"socket=pipe", "timeout=0", "timeout=61", "timeout=2s", "nullok"};
  // Assigning a fresh result drops the socket and time-out of the first parse, so the defaults
  // seen below come from this call. Every word is refused: one socket, three time-outs and one
  // unknown word make 5.
  o = ParseOptions(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(o.socket, kDefaultSocket);
  EXPECT_EQ(o.timeout, kDefaultTimeout);
  EXPECT_EQ(o.rejected.size(), 5u);
}

}  // namespace
}  // namespace q7::pam
