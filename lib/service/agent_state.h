// Keeps the agent's state file (state_file.h) current. The lifecycle and the server-session
// loop tell it about events (start-up outcome, back-off, dial, connection attempt outcomes);
// Refresh adds what other components own and change on their own (device status, readiness
// flags, master key, the verifier store's user count) and writes the file only when something
// changed, so a quiet agent never writes. The sync thread's tick calls Refresh, which makes a
// change made elsewhere visible within a second.
//
// The flags, the master key, the verifier store and the lock its count takes are given when the
// keeper is made. The service core is given the process's keeper (bound in hooks.cpp). Until Begin
// names the file every call is a no-op, so components used on their own (tests) write nothing. Any
// thread may call it; one mutex serialises the record and the file write, so an older record never
// replaces a newer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/service/state_file.h"

namespace q7::crypto {
class MasterKeyHolder;
}
namespace q7::db {
class verifierDb;
}
namespace q7::utils {
class FlagWatcher;
class ISystemLock;
}  // namespace q7::utils

namespace q7::service {

class StateKeeper {
 public:
  // `verifier` gives the verifier store open now; `db_lock` (DBCritical) is taken, when free
  // at once, to count its users. All must outlive the keeper.
  StateKeeper(utils::FlagWatcher& flags, const crypto::MasterKeyHolder& master_key,
              std::function<std::shared_ptr<db::verifierDb>()> verifier,
              utils::ISystemLock& db_lock)
      : flags_(flags), master_key_(master_key), verifier_(std::move(verifier)), db_lock_(db_lock) {}
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // Starts keeping `file` for this process: a fresh record (pid, version, start time), first
  // written when the start-up's outcome is known (SetService).
  void Begin(const std::filesystem::path& file);
  // The process's lifecycle ("starting", "running", "startup_failed", "stopped"). "running"
  // is set right after the pipe server started, and records the status it started in.
  void SetService(std::string_view service);
  void SetSession(std::string_view session);
  // The session waits `delay` after `failCount` failures before dialling `server`.
  void Waiting(int failCount, std::chrono::seconds delay);
  void Dialing(std::string_view server);
  // The outcome of a connection attempt; `error` is empty when connected.
  void Attempt(std::string_view outcome, std::string_view error = {});
  // The process stops: flags and session as a stopped agent has them; the last attempt stays.
  void End();
  // Re-reads what other components own and writes the file when anything changed.
  void Refresh();

 private:
  // Live values gathered from other components; then written when changed.
  // `count`: also count the verifier store's users, when it changed and is not busy.
  void refreshLocked(bool count = false) Q7_REQUIRES(mu_);

  // Constant after construction.
  utils::FlagWatcher& flags_;
  const crypto::MasterKeyHolder& master_key_;
  const std::function<std::shared_ptr<db::verifierDb>()> verifier_;
  utils::ISystemLock& db_lock_;

  Mutex mu_;
  std::optional<std::filesystem::path> file_ Q7_GUARDED_BY(mu_);
  AgentState state_ Q7_GUARDED_BY(mu_);    // the record as last built
  AgentState written_ Q7_GUARDED_BY(mu_);  // the record as last written
  bool ended_ Q7_GUARDED_BY(mu_) = false;
  bool writeFailing_ Q7_GUARDED_BY(mu_) = false;
  // The verifier store's file as last counted, so a count runs only after the file changed.
  std::optional<std::pair<std::filesystem::file_time_type, std::uintmax_t>> counted_
      Q7_GUARDED_BY(mu_);
};

}  // namespace q7::service
