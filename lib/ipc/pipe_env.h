// What the pipe's handshake and action handlers work on: the two credential stores and the
// lock their joint lookups take, the local accounts (for the excluded-account rule), the login
// manager that asks the directory about a user, the channels the account actions' questions go
// out on, the conversation, the agent-state flags, the master key, the tenant key, the
// service's context (its stop ends every wait), the settings, the log-report state and the
// activity log the logon component's events go to. Given to the route table and the handshake
// when they are made; the service binds it to the process-wide objects once,
// tests to their own. Every reference must outlive what is made with it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace q7 {
class Context;
}
namespace q7::crypto {
class MasterKeyHolder;
}
namespace q7::channel_manager {
class Channels;
}
namespace q7::logger {
class LogReportState;
}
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
class Settings;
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

namespace q7::ipc {

struct PipeEnv {
  db::randomDb& random;
  // The verifier store open now: its clean-up replaces it with a fresh one, so it is asked
  // for at each use rather than held.
  std::function<std::shared_ptr<db::verifierDb>()> verifier;
  utils::ISystemLock& db_lock;  // DBCritical, held across a lookup in both stores
  user_platform::UserInterface& users;
  login_manager::ILoginManager& logins;
  channel_manager::Channels& channels;
  websocket::conversation& conversation;
  utils::FlagWatcher& flags;
  const crypto::MasterKeyHolder& master_key;  // whether it arrived; opens the r key
  // The tenant public key text last received from the directory.
  std::function<std::string()> tenant_key;
  const Context& service;
  utils::Settings& settings;           // "login_timeout"
  logger::LogReportState& log_report;  // armed by "check_login"
  activity::Recorder& activity;
};

// The wait for the directory's answer about a user when "login_timeout" is not set, seconds.
inline constexpr long long kDefaultLoginTimeout = 5;

}  // namespace q7::ipc
