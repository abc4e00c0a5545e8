// What the user synchronisation works on: the two credential stores, the local accounts, the
// two critical sections, the waiting logins, the conversation its questions go out on, the
// agent-state flags, the activity log its changes are recorded in and the stop signal. Given to
// every part of the synchronisation when it is made (AgentSyncService, User, UserChange); the
// service binds it to the process-wide objects once, tests to their own. Every reference must
// outlive the parts made with it.
#pragma once

#include <functional>
#include <memory>

namespace q7::db {
class randomDb;
class verifierDb;
}  // namespace q7::db
namespace q7::user_platform {
class UserInterface;
}
namespace q7::utils {
class ISystemLock;
class FlagWatcher;
}  // namespace q7::utils
namespace q7::login_manager {
class ILoginManager;
}
namespace q7::websocket {
class conversation;
}
namespace q7::activity {
class Recorder;
}

namespace q7::handler {

struct SyncEnv {
  db::randomDb& random;
  // The verifier store open now: its clean-up replaces it with a fresh one, so it is asked
  // for at each use rather than held.
  std::function<std::shared_ptr<db::verifierDb>()> verifier;
  user_platform::UserInterface& users;
  utils::ISystemLock& sync_lock;  // SyncCritical, taken before db_lock
  utils::ISystemLock& db_lock;    // DBCritical
  login_manager::ILoginManager& logins;
  websocket::conversation& conversation;
  utils::FlagWatcher& flags;
  activity::Recorder& activity;
  // True once the service is stopping: a long apply then ends between two whole users.
  std::function<bool()> stopping;
};

}  // namespace q7::handler
