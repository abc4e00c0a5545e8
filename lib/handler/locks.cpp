#include "lib/handler/locks.h"

#include <chrono>

#include "lib/db/verifier_db.h"
#include "lib/handler/log.h"
#include "lib/user/user.h"
#include "lib/utils/service_context.h"

namespace q7::handler::internal {

namespace {

constexpr std::chrono::seconds kLockTimeout{5};

std::function<void()>& StopCheckHook() {
  static std::function<void()> hook;
  return hook;
}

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

bool Stopping(std::string_view what, std::size_t done, std::size_t left) {
  if (const auto& hook = StopCheckHook()) hook();
  if (!utils::IsServiceAborted()) return false;
  LOG_INFO(Log(), "{} ended early, service is stopping: {} users applied, {} left for the next pass",
           what, done, left);
  return true;
}

void SetStopCheckHookForTest(std::function<void()> hook) { StopCheckHook() = std::move(hook); }

}  // namespace q7::handler::internal
