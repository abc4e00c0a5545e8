// Chan<T>: a channel between threads. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value. Capacity N buffers up to N values. Every blocking call takes
// an optional stop token and time limit and reports whether it went through. Close() wakes
// everyone: senders fail at once, receivers drain what is buffered and then get nothing.
// Safe from any number of threads. Waiters are woken after the lock is released, so a woken
// thread finds the lock free instead of blocking on it again at once. A receiver may destroy
// the Chan as soon as it has the value it waited for: the destructor waits until every call
// still inside (a sender returning, a late wake-up) has stopped touching the channel.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "lib/base/mutex.h"

namespace q7 {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration kForever = Clock::duration::max();

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  ~Chan() {
    while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the limit passed, the token stopped or the channel closed first; the value
  // was then not delivered.
  bool Send(T value, std::stop_token st = {}, Clock::duration limit = kForever) {
    // First, so it is released last: the value may be taken, and the channel freed by its
    // receiver, while this call still returns through the channel's lock and members.
    const Inside inside(inside_);
    const auto deadline = DeadlineOf(limit);
    std::stop_callback wake(st, [this] { WakeAll(); });  // before the lock: see WakeAll
    MutexLock lock(m_);
    if (!WaitUntil(lock, st, deadline,
                   [&]() Q7_REQUIRES(m_) { return closed_ || queue_.size() < Slots(); })) {
      return false;
    }
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    queue_.emplace_back(ticket, std::move(value));
    lock.unlock();
    cv_.notify_all();
    if (capacity_ > 0) return true;
    lock.lock();
    WaitUntil(lock, st, deadline, [&]() Q7_REQUIRES(m_) { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Not taken in time: withdraw the value so no receiver sees it later.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const auto& e) { return e.first == ticket; });
    if (it != queue_.end()) queue_.erase(it);
    lock.unlock();
    cv_.notify_all();
    return false;
  }

  // The next value, or nothing when the limit passed, the token stopped, or the channel is
  // closed and drained.
  std::optional<T> Receive(std::stop_token st = {}, Clock::duration limit = kForever) {
    const Inside inside(inside_);  // until the waiters are woken, after the lock is released
    std::stop_callback wake(st, [this] { WakeAll(); });
    MutexLock lock(m_);
    if (!WaitUntil(lock, st, DeadlineOf(limit),
                   [&]() Q7_REQUIRES(m_) { return closed_ || !queue_.empty(); })) {
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;
    auto [ticket, value] = std::move(queue_.front());
    queue_.pop_front();
    taken_ = std::max(taken_, ticket);
    lock.unlock();
    cv_.notify_all();
    return std::move(value);
  }

  std::optional<T> TryReceive() { return Receive({}, Clock::duration::zero()); }

  void Close() {
    const Inside inside(inside_);
    MutexLock lock(m_);
    closed_ = true;
    lock.unlock();
    cv_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(m_);
    return closed_;
  }

  std::size_t Size() const {
    MutexLock lock(m_);
    return queue_.size();
  }

 private:
  std::size_t Slots() const { return capacity_ == 0 ? 1 : capacity_; }

  static std::optional<Clock::time_point> DeadlineOf(Clock::duration limit) {
    if (limit == kForever) return std::nullopt;
    return Clock::now() + limit;
  }

  // Counts a call in `inside_` for its lifetime. Raised before the call changes the channel
  // under its lock, so whoever saw the change (and may now free the channel) has seen it raised;
  // lowered after the call has woken the waiters (outside the lock, so a woken thread finds the
  // lock free), so the destructor does not free the condition variable under a wake-up.
  class Inside {
   public:
    explicit Inside(std::atomic<int>& n) : n_(n) { n_.fetch_add(1, std::memory_order_relaxed); }
    ~Inside() { n_.fetch_sub(1, std::memory_order_release); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    std::atomic<int>& n_;
  };

  // A stop wakes every waiter. It takes the lock to notify, so it cannot fall between a
  // waiter's check of its token and its wait; for the same reason the callback that runs it is
  // registered before the waiter takes the lock (its removal waits for a running wake-up).
  void WakeAll() {
    MutexLock lock(m_);
    cv_.notify_all();
  }

  // Waits until `pred`; false when the token stopped or the deadline passed first (unless
  // `pred` holds by then).
  template <class Pred>
  bool WaitUntil(MutexLock& lock, const std::stop_token& st,
                 const std::optional<Clock::time_point>& deadline, Pred pred) Q7_REQUIRES(m_) {
    while (!pred()) {
      if (st.stop_requested()) return false;
      if (!deadline) {
        lock.Wait(cv_);
      } else if (lock.WaitUntil(cv_, *deadline) == std::cv_status::timeout) {
        return pred();
      }
    }
    return true;
  }

  const std::size_t capacity_;
  mutable Mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, T>> queue_ Q7_GUARDED_BY(m_);
  std::uint64_t pushed_ Q7_GUARDED_BY(m_) = 0;
  std::uint64_t taken_ Q7_GUARDED_BY(m_) = 0;
  bool closed_ Q7_GUARDED_BY(m_) = false;
  std::atomic<int> inside_{0};  // calls that may still touch the channel outside the lock
};

}  // namespace q7
