// HandOff<T>: the conversation's queue between two of its threads, holding at most one value.
// Capacity 0 is a hand-over: Send returns once the value belongs to the receiver, either
// because the receiver took it or because it was given straight to a receiver already
// waiting for it (the sender then goes on without being woken again); a hand-over has one
// receiver at a time. Capacity 1 lets the sender go on at once. Every message to and from the
// server crosses two of these, so they are kept to the least work a hand-over needs: plain
// condition variables, the waiter woken only after the lock is released (a woken thread never
// blocks again on the lock its waker still holds), and the stop token watched through a
// callback instead of a token-aware wait. A value that is not delivered (time limit, stop) is
// destroyed by the queue, so a wiping T is wiped on every path. Safe from any number of
// threads; internal to this folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "lib/base/mutex.h"

namespace q7::websocket {

template <class T>
class HandOff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kForever = Clock::duration::max();
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // 0: hand-over; anything else: one value buffered.
  explicit HandOff(std::size_t capacity) : hand_over_(capacity == 0) {}
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // False when the time limit passed or the token stopped before the value was queued (or,
  // for a hand-over, taken); the value was then not delivered and has been destroyed.
  bool Send(T value, const std::stop_token& st, Clock::duration limit = kForever) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        limit >= Clock::time_point::max() - now ? kNever : now + limit;
    // Registered before the lock is taken: its removal may wait for a running Wake, which
    // takes the lock.
    std::stop_callback wake(st, [this] { Wake(); });
    MutexLock lock(m_);
    if (!WaitUntil(lock, room_, st, deadline,
                   [&]() Q7_REQUIRES(m_) { return !item_.has_value(); })) {
      return false;
    }
    item_.emplace(std::move(value));
    const std::uint64_t ticket = ++pushed_;
    // A receiver already waiting takes the value as soon as it runs: it is delivered. (Should
    // that receiver be stopped first, the value stays until the queue is destroyed.)
    const bool given = hand_over_ && receiver_waiting_;
    lock.unlock();
    filled_.notify_one();
    if (!hand_over_ || given) return true;
    lock.lock();
    WaitUntil(lock, room_, st, deadline, [&]() Q7_REQUIRES(m_) { return taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Not taken in time: withdrawn, so no receiver sees it later.
    item_.reset();
    lock.unlock();
    room_.notify_all();
    return false;
  }

  // The next value, or nothing when the token stopped first.
  std::optional<T> Receive(const std::stop_token& st) {
    std::stop_callback wake(st, [this] { Wake(); });
    MutexLock lock(m_);
    receiver_waiting_ = true;
    const bool got =
        WaitUntil(lock, filled_, st, kNever, [&]() Q7_REQUIRES(m_) { return item_.has_value(); });
    receiver_waiting_ = false;
    if (!got) return std::nullopt;
    std::optional<T> out(std::move(item_));
    item_.reset();
    taken_ = pushed_;
    lock.unlock();
    room_.notify_all();  // the hand-over's sender, and anyone waiting for room
    return out;
  }

 private:
  void Wake() {
    MutexLock lock(m_);
    filled_.notify_all();
    room_.notify_all();
  }

  // Waits until `ready`; false when the token stopped or the deadline passed first. A stop is
  // noticed because Wake takes the lock before notifying: it cannot fall between a waiter's
  // check and its wait.
  template <class Ready>
  bool WaitUntil(MutexLock& lock, std::condition_variable& cv, const std::stop_token& st,
                 Clock::time_point deadline, Ready ready) Q7_REQUIRES(m_) {
    while (!ready()) {
      if (st.stop_requested()) return false;
      if (deadline == kNever) {
        lock.Wait(cv);
      } else if (lock.WaitUntil(cv, deadline) == std::cv_status::timeout) {
        return ready();
      }
    }
    return true;
  }

  const bool hand_over_;
  Mutex m_;
  std::condition_variable filled_;  // receivers wait here for a value
  std::condition_variable room_;    // senders wait here for room, or for their value's taking
  std::optional<T> item_ Q7_GUARDED_BY(m_);
  std::uint64_t pushed_ Q7_GUARDED_BY(m_) = 0;       // values queued so far
  std::uint64_t taken_ Q7_GUARDED_BY(m_) = 0;        // the last value taken
  bool receiver_waiting_ Q7_GUARDED_BY(m_) = false;  // a receiver is waiting for a value
};

}  // namespace q7::websocket
