#include "lib/ipc/ephemeral_pool.h"

#include "platform/thread.h"

namespace q7::ipc {
namespace {

// After a failure of the random source the refill waits this long before trying again; the
// handshakes meanwhile make their own (and report the failure to their clients).
constexpr std::chrono::seconds kRetryAfterFailure{1};
// How long the refill waits for the running handshakes to end before it makes a pair anyway.
constexpr std::chrono::milliseconds kQuietWait{50};

}  // namespace

EphemeralPool::EphemeralPool(std::size_t capacity) : capacity_(capacity) {
  if (capacity_ > 0) refill_ = std::jthread([this](std::stop_token stop) { refill(stop); });
}

EphemeralPool::~EphemeralPool() { Stop(); }

EphemeralPool::Busy::Busy(EphemeralPool* pool) : pool_(pool) {
  if (pool_ == nullptr) return;
  MutexLock lock(pool_->mu_);
  ++pool_->busy_;
}

EphemeralPool::Busy::~Busy() {
  if (pool_ == nullptr) return;
  {
    MutexLock lock(pool_->mu_);
    if (--pool_->busy_ > 0) return;
  }
  pool_->changed_.notify_all();
}

void EphemeralPool::Stop() {
  refill_.request_stop();
  if (refill_.joinable()) refill_.join();
  std::deque<srp::Ephemeral> drop;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    drop.swap(ready_);
  }
  changed_.notify_all();
  // `drop` wipes its numbers here.
}

std::optional<srp::Ephemeral> EphemeralPool::Take() {
  std::optional<srp::Ephemeral> out;
  {
    MutexLock lock(mu_);
    if (ready_.empty()) {
      ++stats_.misses;
      return out;
    }
    out.emplace(std::move(ready_.front()));
    ready_.pop_front();
    ++stats_.hits;
  }
  changed_.notify_all();
  return out;
}

bool EphemeralPool::WaitFull(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return changed_.wait_for(lock, timeout, [&]() Q7_REQUIRES(mu_) {
    return stopped_ || ready_.size() >= capacity_;
  }) && !stopped_;
}

EphemeralPool::Stats EphemeralPool::GetStats() const {
  MutexLock lock(mu_);
  return stats_;
}

std::size_t EphemeralPool::Ready() const {
  MutexLock lock(mu_);
  return ready_.size();
}

void EphemeralPool::refill(std::stop_token stop) {
  // Without the low priority the pool still works; it then competes with other work.
  (void)platform::RunAtLowestPriority();
  const srp::Group& group = *srp::GetGroup(srp::kHandshakeGroup);
  MutexLock lock(mu_);
  for (;;) {
    // The wait answers its predicate even once stopped, so the stop is tested on its own.
    if (!changed_.wait(lock, stop, [&]() Q7_REQUIRES(mu_) { return ready_.size() < capacity_; }) ||
        stop.stop_requested()) {
      return;
    }
    // Between sign-ins if there is such a moment soon; a handshake that stays open (a client
    // that waits, a slow directory) does not keep the pool empty for longer than that.
    changed_.wait_for(lock, stop, kQuietWait, [&]() Q7_REQUIRES(mu_) { return busy_ == 0; });
    if (stop.stop_requested()) return;
    lock.unlock();
    auto made = srp::MakeEphemeral(group);
    lock.lock();
    if (!made) {
      changed_.wait_for(lock, stop, kRetryAfterFailure, [] { return false; });
      if (stop.stop_requested()) return;
      continue;
    }
    ready_.push_back(std::move(*made));
    ++stats_.made;
    lock.unlock();
    changed_.notify_all();
    lock.lock();
  }
}

}  // namespace q7::ipc
