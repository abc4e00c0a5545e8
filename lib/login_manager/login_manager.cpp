/*
 * Pairs each question about a user name with the answer that arrives later on another thread.
 * Request puts a shared record in a list, sends the query and sleeps on the record's channel; Done
 * copies the answer into the matching records, signals them and takes them off the list. One mutex
 * guards both the list and the result fields. The record must be listed before its query goes out,
 * or a quick answer would find nobody waiting.
 */
#include "lib/login_manager/login_manager.h"

#include <list>
#include <memory>

#include "lib/base/chan.h"
#include "lib/base/mutex.h"
#include "lib/logger/logger.h"
#include "lib/protocol/protocol.h"
#include "lib/user/user.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::login_manager {
namespace {

logger::Logger& Log() { return logger::Component<"lib_login_manager">(); }

struct loginRequest {
  std::string Username;
  user::context::UserCtx Ctx;  // written by Done before it signals
  bool Forbidden = false;
  Chan<int> Done{1};  // room for the one signal, so Done never waits
};

class loginManager final : public ILoginManager {
 public:
  loginManager(websocket::conversation& conversation, utils::FlagWatcher& flags)
      : conversation_(conversation), flags_(flags) {}

  Result<user::context::UserCtx> Request(std::string_view username,
                                         std::chrono::milliseconds limit) override {
    if (!flags_.Get(utils::kServerConnected)) return ErrLoginRequestTimeout();
    // The list and the waiting call share the record, so Done can erase the list's entry while
    // Request still has to read the result.
    auto req = std::make_shared<loginRequest>();
    req->Username = std::string(username);
    {
      MutexLock lock(m_);
      requests_.push_back(req);
    }
    LOG_DEBUG(Log(), "loginManager newRequest {}", username);

    protocol::GetUsers query;
    // The name travels in the "id" field; IDType tells the server to read it as a user name.
    query.Users.push_back({std::string(username), 0});
    query.IDType = protocol::kIDTypeUsername;
    if (auto st = conversation_.BufferResponse(protocol::kChannelUser, query); !st) {
      // A record left behind after a failed send would still be counted by Pending.
      Withdraw(req);
      if (st.error().Is(websocket::ErrWebsocketTimeout())) return ErrLoginRequestTimeout();
      LOG_ERROR(Log(), "failed to buffer response {}", st.error());
      return ErrInternal();
    }

    bool signalled = req->Done.Receive({}, limit).has_value();
    // Once the record is off the list, Done can no longer find it, so one more look at the channel
    // settles whether an answer came.
    Withdraw(req);
    // Done may have signalled between the end of the wait and the withdrawal.
    if (!signalled) signalled = req->Done.TryReceive().has_value();
    if (!signalled) {
      LOG_DEBUG(Log(), "loginManager wait {} timeout", username);
      // A server that leaves a login question unanswered is treated as a dead connection.
      (void)conversation_.Close();
      return ErrLoginRequestTimeout();
    }
    LOG_DEBUG(Log(), "loginManager wait {} done", username);
    MutexLock lock(m_);  // pairs with the writes made by Done
    if (req->Forbidden) return ErrUserForbidden();
    return req->Ctx;
  }

  std::size_t Pending() override {
    MutexLock lock(m_);
    return requests_.size();
  }

  void Done(const user::context::UserCtx& u, bool forbidden) override {
    MutexLock lock(m_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (user::SameUsername((*it)->Username, u.Username)) {
        (*it)->Ctx = u;
        (*it)->Forbidden = forbidden;
        (void)(*it)->Done.Send(1);
        // Erasing at once means a record is signalled at most once, which is what its one-slot
        // channel has room for.
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void Withdraw(const std::shared_ptr<loginRequest>& req) {
    MutexLock lock(m_);
    // Compares pointers, so another waiter on the same name stays listed; when Done has already
    // erased the record, nothing happens.
    requests_.remove(req);
  }

  websocket::conversation& conversation_;
  utils::FlagWatcher& flags_;

  Mutex m_;
  std::list<std::shared_ptr<loginRequest>> requests_ Q7_GUARDED_BY(m_);
};

}  // namespace

const Error& ErrLoginRequestTimeout() {
  static const Error e("login request timeout");
  return e;
}
const Error& ErrInternal() {
  static const Error e("Internal error");
  return e;
}
const Error& ErrUserForbidden() {
  static const Error e("user forbidden");
  return e;
}

std::unique_ptr<ILoginManager> NewLoginManager(websocket::conversation& conversation,
                                               utils::FlagWatcher& flags) {
  return std::make_unique<loginManager>(conversation, flags);
}

}  // namespace q7::login_manager
