// What the service core works on besides its hooks and timings: the credential and activity
// stores it opens, the settings a connection is made from, the conversation it drives, the
// agent-state flags and the service's context (cancelled by Stop; every long-lived thread ends
// with it). Given to the program when it is made; the service binds it to the process-wide
// objects once (ProcessCoreEnv in hooks.h), tests to their own. Every reference must outlive
// the program.
#pragma once

#include <functional>
#include <memory>

namespace q7 {
class Context;
}
namespace q7::db {
class randomDb;
class verifierDb;
class activityDb;
}  // namespace q7::db
namespace q7::utils {
class FlagWatcher;
class Settings;
}  // namespace q7::utils
namespace q7::websocket {
class conversation;
}

namespace q7::service {

struct CoreEnv {
  db::randomDb& random;
  db::activityDb& activity;
  // The verifier store open now: its clean-up replaces it with a fresh one, so it is asked
  // for at each use rather than held.
  std::function<std::shared_ptr<db::verifierDb>()> verifier;
  utils::Settings& settings;  // "tenant", "domain"
  websocket::conversation& conversation;
  utils::FlagWatcher& flags;
  const Context& service;
};

}  // namespace q7::service
