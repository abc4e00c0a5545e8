/*
 * Turns the outcome of a sign-in, an account check or a password change into one PAM code. A
 * failed exchange is decided first, then success, then the reply's code; codes without a case end
 * in a general error. AccountResult takes a bare reply, so a failed exchange has to be handled
 * before calling it.
 */
#include "pam/results.h"

#include <security/_pam_types.h>

namespace q7::pam {
namespace {

// The pipe's error codes that decide a result.
constexpr int kCodeChallengeFailed = 3;  // the password's proof did not match
constexpr int kCodeUserRefused = 5;      // unknown to the directory, refused, or an excluded name
constexpr int kCodeUnavailable = 6;      // neither the directory nor the local stores could answer
constexpr int kCodeUnknownStatus = 7;
constexpr int kCodeDisabled = 8;
constexpr int kCodeStaged = 9;
constexpr int kCodePasswordPending = 10;

}  // namespace

int ExchangeFailure(const Error& err) {
  return err.Is(logon::ErrAgentUnreachable()) ? PAM_AUTHINFO_UNAVAIL : PAM_SYSTEM_ERR;
}

int SignInResult(const Result<logon::Reply>& signin) {
  if (!signin) return ExchangeFailure(signin.error());
  if (signin->success) return PAM_SUCCESS;
  switch (signin->code) {
    case kCodeChallengeFailed: return PAM_AUTH_ERR;
    case kCodeUserRefused: return PAM_USER_UNKNOWN;
    case kCodeUnavailable: return PAM_AUTHINFO_UNAVAIL;
    // Codes 8, 9 and 10 land here too; only AccountResult tells them apart.
    default: return PAM_SYSTEM_ERR;
  }
}

int AccountResult(const logon::Reply& first, bool expired) {
  // `expired` counts only on success: code 8 with `expired` true still gives PAM_ACCT_EXPIRED.
  if (first.success) return expired ? PAM_NEW_AUTHTOK_REQD : PAM_SUCCESS;
  switch (first.code) {
    case kCodePasswordPending: return PAM_NEW_AUTHTOK_REQD;
    case kCodeDisabled: return PAM_ACCT_EXPIRED;
    case kCodeStaged:
    case kCodeUnknownStatus: return PAM_PERM_DENIED;
    case kCodeUserRefused: return PAM_USER_UNKNOWN;
    case kCodeUnavailable: return PAM_AUTHINFO_UNAVAIL;
    default: return PAM_SYSTEM_ERR;
  }
}

int ChangeResult(const Result<logon::FlowEnd>& end) {
  if (!end) {
    return end.error().Is(logon::ErrAgentUnreachable()) ? PAM_AUTHINFO_UNAVAIL : PAM_AUTHTOK_ERR;
  }
  if (end->done) return PAM_SUCCESS;
  // Codes 3 and 5 speak for the user only in the "auth" step; code 5 from a later action gives
  // PAM_AUTHTOK_ERR.
  if (end->action == "auth") {
    if (end->reply.code == kCodeChallengeFailed) return PAM_AUTH_ERR;
    if (end->reply.code == kCodeUserRefused) return PAM_USER_UNKNOWN;
  }
  if (end->reply.code == kCodeUnavailable) return PAM_AUTHINFO_UNAVAIL;
  return PAM_AUTHTOK_ERR;
}

}  // namespace q7::pam
