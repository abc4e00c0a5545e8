// The logon screen's account flows over one Client connection: a new one-time code for a user
// who still has to set a first password, the activation with that code and a first password,
// and the replacement of an expired password. One copy of each flow, shared by the q7-logon
// tool and the PAM module; what differs between them (where a code or a password comes from,
// what happens to each reply) comes in through Prompter. A flow runs on the caller's thread;
// every secret it reads or derives lives in wiped memory and is gone when the flow returns.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/wiping_allocator.h"
#include "lib/logon/logon_client.h"

namespace q7::logon {

// The PBKDF2 count of new verifiers when the caller has no other: the directory's default.
inline constexpr int kDefaultIterations = 100000;

// What a flow asks the person for.
enum class Secret { kOneTimeCode, kCurrentPassword, kNewPassword };

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Fills `out` (empty on entry) with the answer; false when none was given.
  virtual bool Ask(Secret what, WipingString& out) = 0;
  // Every reply of the agent, as it arrives.
  virtual void Replied(const Reply&) {}
};

// How a flow ended when the exchange itself worked: `done`, or the step that said no. A reply
// that failed carries its code (0 when it had none); `why` is set when the reply succeeded but
// its answer was a no ("has no password to set", "the directory said no").
struct FlowEnd {
  bool done = false;
  std::string action;
  Reply reply;
  std::string why;
};

// An error means the flow could not be carried out: the pipe, the input, a malformed reply,
// or the agent's proof did not match.
Result<FlowEnd> RegenOtp(Client& c, Prompter& p, std::string_view user, std::string_view lang);
// Pending-info lookup, a new code, the code checked, the first password set with `iterations`.
Result<FlowEnd> Activate(Client& c, Prompter& p, std::string_view user, int iterations,
                         std::string_view lang);
// The current password signs in (an expired one still does), the new one replaces it with the
// salt count the agent reported.
Result<FlowEnd> ResetPassword(Client& c, Prompter& p, std::string_view user, std::string_view lang);

}  // namespace q7::logon
