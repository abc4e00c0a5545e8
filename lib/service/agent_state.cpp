#include "lib/service/agent_state.h"

#include <system_error>

#include "lib/crypto/master_key.h"
#include "lib/db/verifier_db.h"
#include "lib/service/log.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/version.h"
#include "platform/process.h"

namespace q7::service {
namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StateKeeper::Begin(const std::filesystem::path& file) {
  MutexLock lk(mu_);
  file_ = file;
  ended_ = false;
  counted_.reset();
  state_ = AgentState{};
  state_.pid = platform::CurrentProcessId();
  state_.agentVersion = std::string(utils::kAgentVersion);
  state_.startedAt = Now();
  state_.service = std::string(kServiceStarting);
  written_ = AgentState{};
  // Not written yet: the first write comes with the start-up's outcome, so keeping the record
  // adds no disk flush before the pipe server starts.
}

void StateKeeper::SetService(std::string_view service) {
  MutexLock lk(mu_);
  if (!file_ || ended_) return;
  state_.service = std::string(service);
  if (service == kServiceRunning) state_.pipeStatus = utils::GetDeviceStatus();
  refreshLocked();
}

void StateKeeper::SetSession(std::string_view session) {
  MutexLock lk(mu_);
  if (!file_ || ended_) return;
  state_.session = std::string(session);
  if (session != kSessionWaiting) state_.nextAttemptAt = 0;
  refreshLocked();
}

void StateKeeper::Waiting(int failCount, std::chrono::seconds delay) {
  MutexLock lk(mu_);
  if (!file_ || ended_) return;
  state_.failCount = failCount;
  state_.backoffSeconds = delay.count();
  if (delay.count() > 0) {
    state_.session = std::string(kSessionWaiting);
    state_.nextAttemptAt = Now() + delay.count();
  }
  refreshLocked();
}

void StateKeeper::Dialing(std::string_view server) {
  MutexLock lk(mu_);
  if (!file_ || ended_) return;
  state_.session = std::string(kSessionDialing);
  state_.nextAttemptAt = 0;
  state_.server = std::string(server);
  refreshLocked();
}

void StateKeeper::Attempt(std::string_view outcome, std::string_view error) {
  MutexLock lk(mu_);
  if (!file_ || ended_) return;
  state_.lastAttempt = ConnectionAttempt{Now(), std::string(outcome), std::string(error)};
  if (outcome == kAttemptConnected) {
    state_.failCount = 0;
    state_.backoffSeconds = 0;
  }
  refreshLocked();
}

void StateKeeper::End() {
  MutexLock lk(mu_);
  if (!file_) return;
  refreshLocked();  // the device status as the stop leaves it
  ended_ = true;
  state_.service = std::string(kServiceStopped);
  state_.session = std::string(kSessionEnded);
  state_.nextAttemptAt = 0;
  refreshLocked();
}

void StateKeeper::Refresh() {
  MutexLock lk(mu_);
  if (!file_) return;
  refreshLocked(/*count=*/true);
}

void StateKeeper::refreshLocked(bool count) {
  if (ended_) {
    // A stopped agent holds no key, no open store and no connection, whatever the threads
    // that outlived the stop's grace period still do.
    state_.serverConnected = state_.masterKeyReady = state_.verifierStoreReady = false;
  } else {
    auto& flags = flags_;
    state_.deviceStatus = utils::GetDeviceStatus();
    state_.serverConnected = flags.Get(utils::kServerConnected);
    state_.masterKeyReady = !master_key_.IsEmpty();
    state_.verifierStoreReady = flags.Get(utils::kVerifierStoreReady);
    if (!state_.verifierStoreReady) {
      state_.verifierUsers.reset();
      counted_.reset();
    } else if (!count) {
      // Only the periodic refresh counts: the lifecycle and the connection loop never wait
      // for the store.
    } else if (auto path = db::GetVerifierDbPath(); path) {
      // Counted again only when the file changed since the last count.
      std::error_code ec1, ec2;
      const auto mtime = std::filesystem::last_write_time(*path, ec1);
      const auto size = std::filesystem::file_size(*path, ec2);
      const bool known = !ec1 && !ec2;
      // The store is counted only when DBCritical is free at once: its holder (an apply, a
      // sync pass, a wipe) may keep the store busy for long, and this runs under mu_, which
      // the stop and the connection loop take. A busy store keeps the last count until the
      // next tick.
      const bool stale =
          !known || !counted_ || counted_->first != mtime || counted_->second != size;
      if (stale && db_lock_.TryLock(std::chrono::milliseconds(0))) {
        auto n = verifier_()->Count();
        if (auto st = db_lock_.Unlock(); !st) {
          LOG_WARN(Log(), "unlock DBCritical, {}", st.error());
        }
        if (n) {
          state_.verifierUsers = *n;
          if (known) counted_.emplace(mtime, size);
        } else {
          state_.verifierUsers.reset();
          counted_.reset();
        }
      }
    }
  }
  AgentState next = state_;
  next.updatedAt = written_.updatedAt;
  if (next == written_) return;
  next.updatedAt = Now();
  if (auto st = WriteAgentState(*file_, next); !st) {
    // Not fatal: the status view then shows an older record; the next refresh retries. Logged
    // once until a write succeeds again, so a read-only folder does not flood the log.
    if (!writeFailing_) LOG_WARN(Log(), "write agent state failed ({})", st.error());
    writeFailing_ = true;
    return;
  }
  writeFailing_ = false;
  written_ = next;
}

}  // namespace q7::service
