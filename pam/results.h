// How the agent's answers on the pipe become PAM results, for each entry point. Pure functions
// over the replies, so the table is one place; the PAM result codes are Linux-PAM's.
#pragma once

#include "lib/base/result.h"
#include "lib/logon/flows.h"
#include "lib/logon/logon_client.h"

namespace q7::pam {

// pam_sm_authenticate: the outcome of a sign-in (Client::Auth).
int SignInResult(const Result<logon::Reply>& signin);

// pam_sm_acct_mgmt: the first handshake reply for the user (its code says the user's status
// when the agent refuses the sign-in); `expired` once the agent's store says the password
// expired.
int AccountResult(const logon::Reply& first, bool expired);

// pam_sm_chauthtok: the outcome of an activation or a password reset.
int ChangeResult(const Result<logon::FlowEnd>& end);

// A failure of the exchange itself: the agent unreachable, or anything else.
int ExchangeFailure(const Error& err);

}  // namespace q7::pam
