/*
 * Takes and releases the two system locks of a synchronisation pass and tells a long apply when to
 * end early. The constructor goes through Enter, which turns a failure into a log line and false,
 * and the destructor gives back what the flags say is held. Construction itself reports nothing,
 * so a caller has to ask Held() before relying on the locks.
 */
#include "lib/handler/locks.h"

#include <chrono>

#include "lib/handler/log.h"
#include "lib/utils/syslock.h"

namespace q7::handler::internal {

namespace {

constexpr std::chrono::seconds kLockTimeout{5};

bool Enter(const SyncEnv& env, utils::ISystemLock& lock, std::string_view name) {
  auto st = utils::EnterCritical(lock, kLockTimeout, env.stopping);
  if (st) return true;
  if (Is(st.error(), utils::ErrServiceAborted())) {
    LOG_ERROR(Log(), "lock {}, service aborted", name);
  } else {
    LOG_ERROR(Log(), "lock {}, {}", name, st.error());
  }
  return false;
}

void Leave(utils::ISystemLock& lock, std::string_view name) {
  if (auto st = utils::LeaveCritical(lock); !st)
    LOG_ERROR(Log(), "unlock {}, {}", name, st.error());
}

}  // namespace

CriticalSections::CriticalSections(const SyncEnv& env, bool with_sync) : env_(env) {
  if (with_sync) {
    if (!Enter(env_, env_.sync_lock, "user.SyncCritical")) return;
    sync_ = true;
  }
  if (!Enter(env_, env_.db_lock, "db.DBCritical")) {
    // The destructor still runs after this early return, so 'sync_' is cleared to keep it from
    // releasing SyncCritical a second time.
    if (sync_) Leave(env_.sync_lock, "user.SyncCritical");
    sync_ = false;
    return;
  }
  db_ = true;
  held_ = true;
}

CriticalSections::~CriticalSections() {
  if (sync_) Leave(env_.sync_lock, "user.SyncCritical");
  if (db_) Leave(env_.db_lock, "db.DBCritical");
}

bool Stopping(const SyncEnv& env, std::string_view what, std::size_t done, std::size_t left) {
  if (!env.stopping()) return false;
  LOG_INFO(Log(),
           "{} ended early, service is stopping: {} users applied, {} left for the next pass", what,
           done, left);
  return true;
}

}  // namespace q7::handler::internal
