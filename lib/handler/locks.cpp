#include "lib/handler/locks.h"

#include <chrono>

#include "lib/db/verifier_db.h"
#include "lib/handler/log.h"
#include "lib/user/user.h"

namespace q7::handler::internal {

namespace {

constexpr std::chrono::seconds kLockTimeout{5};

bool Enter(utils::ISystemLock& lock, std::string_view name) {
  auto st = utils::EnterCritical(lock, kLockTimeout);
  if (st) return true;
  if (Is(st.error(), utils::ErrServiceAborted())) {
    LOG_ERROR(Log(), "lock {}, service aborted", name);
  } else {
    LOG_ERROR(Log(), "lock {}, {}", name, st.error());
  }
  return false;
}

void Leave(utils::ISystemLock& lock, std::string_view name) {
  if (auto st = utils::LeaveCritical(lock); !st) LOG_ERROR(Log(), "unlock {}, {}", name, st.error());
}

}  // namespace

CriticalSections::CriticalSections(bool with_sync) {
  if (with_sync) {
    if (!Enter(user::SyncCritical(), "user.SyncCritical")) return;
    sync_ = true;
  }
  if (!Enter(db::DBCritical(), "db.DBCritical")) {
    if (sync_) Leave(user::SyncCritical(), "user.SyncCritical");
    sync_ = false;
    return;
  }
  db_ = true;
  held_ = true;
}

CriticalSections::~CriticalSections() {
  if (sync_) Leave(user::SyncCritical(), "user.SyncCritical");
  if (db_) Leave(db::DBCritical(), "db.DBCritical");
}

}  // namespace q7::handler::internal
