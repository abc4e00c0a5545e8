// Login questions: a pipe handshake asks the server about one user name on channel "user" and
// waits, with a time limit, until the synchronisation applies the answer and releases every
// waiter on that name (letter case ignored). The service owns one manager for its life and
// gives it to the handshake and the synchronisation; Request runs on pipe-serving threads, Done
// on the dispatch thread; both are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/user/context/context.h"

namespace q7::websocket {
class conversation;
}
namespace q7::utils {
class FlagWatcher;
}

namespace q7::login_manager {

const Error& ErrLoginRequestTimeout();  // "login request timeout"
const Error& ErrInternal();             // "Internal error"
const Error& ErrUserForbidden();        // "user forbidden"

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // The user's record from the server's answer. Errors: ErrLoginRequestTimeout (not
  // connected, queue full, or no answer in time; in the last case the server connection is
  // closed), ErrInternal, ErrUserForbidden (named as not found or forbidden).
  virtual Result<user::context::UserCtx> Request(std::string_view username,
                                                 std::chrono::milliseconds limit) = 0;
  // Releases every waiter whose name is the same account name as `user.Username`.
  virtual void Done(const user::context::UserCtx& user, bool forbidden) = 0;
  // Number of waiting requests (diagnostics).
  virtual std::size_t Pending() = 0;
};

// A manager whose questions go out on `conversation` while `flags` shows the server
// connected; both outlive it.
std::unique_ptr<ILoginManager> NewLoginManager(websocket::conversation& conversation,
                                               utils::FlagWatcher& flags);

}  // namespace q7::login_manager
