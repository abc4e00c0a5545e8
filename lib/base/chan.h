// Chan<T>: a channel between threads. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value. Capacity N buffers up to N values. Every blocking call takes
// an optional stop token and time limit and reports whether it went through. Close() wakes
// everyone: senders fail at once, receivers drain what is buffered and then get nothing.
// Safe from any number of threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace q7 {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration kForever = Clock::duration::max();

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the limit passed, the token stopped or the channel closed first; the value
  // was then not delivered.
  bool Send(T value, std::stop_token st = {}, Clock::duration limit = kForever) {
    std::unique_lock lock(m_);
    const auto deadline = DeadlineOf(limit);
    if (!WaitUntil(lock, st, deadline, [&] { return closed_ || queue_.size() < Slots(); })) {
      return false;
    }
    if (closed_) return false;
    const std::uint64_t ticket = ++pushed_;
    queue_.emplace_back(ticket, std::move(value));
    cv_.notify_all();
    if (capacity_ > 0) return true;
    WaitUntil(lock, st, deadline, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Not taken in time: withdraw the value so no receiver sees it later.
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const auto& e) { return e.first == ticket; });
    if (it != queue_.end()) queue_.erase(it);
    cv_.notify_all();
    return false;
  }

  // The next value, or nothing when the limit passed, the token stopped, or the channel is
  // closed and drained.
  std::optional<T> Receive(std::stop_token st = {}, Clock::duration limit = kForever) {
    std::unique_lock lock(m_);
    if (!WaitUntil(lock, st, DeadlineOf(limit), [&] { return closed_ || !queue_.empty(); })) {
      return std::nullopt;
    }
    if (queue_.empty()) return std::nullopt;
    auto [ticket, value] = std::move(queue_.front());
    queue_.pop_front();
    taken_ = std::max(taken_, ticket);
    cv_.notify_all();
    return std::move(value);
  }

  std::optional<T> TryReceive() { return Receive({}, Clock::duration::zero()); }

  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(m_);
    return queue_.size();
  }

 private:
  std::size_t Slots() const { return capacity_ == 0 ? 1 : capacity_; }

  static std::optional<Clock::time_point> DeadlineOf(Clock::duration limit) {
    if (limit == kForever) return std::nullopt;
    return Clock::now() + limit;
  }

  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::stop_token& st,
                 const std::optional<Clock::time_point>& deadline, Pred pred) {
    if (!deadline) return cv_.wait(lock, st, pred);
    return cv_.wait_until(lock, st, *deadline, pred);
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  // Guarded by m_:
  std::deque<std::pair<std::uint64_t, T>> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace q7
