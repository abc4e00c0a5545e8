// What the service core works on besides its hooks and timings: the credential and activity
// stores it opens and their clean-up, the device's keys (key2 and the private key, the master
// key), the settings a connection is made from, the conversation it drives and the channels
// of its answers, the agent-state flags, the log-report state and the service's context (cancelled
// by Stop; every long-lived thread ends with it). Given to the program when it is made; the service
// binds it to the process-wide objects once (ProcessCoreEnv in hooks.h), tests to their own. Every
// reference must outlive the program.
#pragma once

#include <functional>
#include <memory>

namespace q7 {
class Context;
}
namespace q7::channel_manager {
class Channels;
}
namespace q7::crypto {
class Key2Manager;
class MasterKeyHolder;
}  // namespace q7::crypto
namespace q7::db {
class randomDb;
class verifierDb;
class activityDb;
class StoreCleanUp;
}  // namespace q7::db
namespace q7::logger {
class LogReportState;
}
namespace q7::utils {
class FlagWatcher;
class Settings;
}  // namespace q7::utils
namespace q7::websocket {
class conversation;
}

namespace q7::service {

class StateKeeper;

struct CoreEnv {
  db::randomDb& random;
  db::activityDb& activity;
  // The verifier store open now: its clean-up replaces it with a fresh one, so it is asked
  // for at each use rather than held.
  std::function<std::shared_ptr<db::verifierDb>()> verifier;
  // The wipe of both credential stores (a removal's), and whether one is still owed.
  db::StoreCleanUp& stores;
  crypto::Key2Manager& keys;            // initialised at start; seals the private key
  crypto::MasterKeyHolder& master_key;  // asked for when missing; opens the r key
  utils::Settings& settings;            // "tenant", "domain"
  websocket::conversation& conversation;
  channel_manager::Channels& channels;  // the answer channels filed for each session
  utils::FlagWatcher& flags;
  logger::LogReportState& log_report;  // armed by error lines, read by the sync thread
  StateKeeper& state;                  // the status view's record of this run
  const Context& service;
};

}  // namespace q7::service
