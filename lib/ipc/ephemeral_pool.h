// The handshake's server ephemerals made ahead: a few pairs (b, g^b) of the handshake group,
// made by a refill thread of the lowest scheduling priority, between sign-ins (it waits a
// little for the sign-ins holding a Busy mark to end), so that a handshake answers A with B
// at once instead of waiting for an exponentiation, and the refill does not compete with a
// sign-in. A handshake takes one pair (each pair is handed out once) or, when none is ready,
// makes its own.
//
// Ownership and threads: the pipe server owns the pool; the refill thread starts with it and is
// stopped and joined by Stop or the destructor, promptly (at most one exponentiation). The
// private exponents are wiped when dropped and never leave the process; nothing is kept across
// a restart. Take, WaitFull and GetStats may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/srp/srp.h"

namespace q7::ipc {

class EphemeralPool {
 public:
  static constexpr std::size_t kDefaultCapacity = 8;

  struct Stats {
    std::uint64_t hits = 0;    // pairs handed out
    std::uint64_t misses = 0;  // takes that found the pool empty
    std::uint64_t made = 0;    // pairs made by the refill thread
  };

  // Pairs of the handshake group; starts the refill thread. A capacity of 0 makes none.
  explicit EphemeralPool(std::size_t capacity = kDefaultCapacity);
  ~EphemeralPool();  // Stop
  EphemeralPool(const EphemeralPool&) = delete;
  EphemeralPool& operator=(const EphemeralPool&) = delete;

  // Held by a handshake for as long as it runs, and by the pipe server for each connection it
  // serves: the refill waits for a moment when none is held (waiting 50 ms at most). Marks
  // nest. A null pool makes it a no-op.
  class Busy {
   public:
    explicit Busy(EphemeralPool* pool);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    EphemeralPool* pool_;
  };

  // A ready pair, or none when the pool is empty (or stopped and drained).
  std::optional<srp::Ephemeral> Take();
  // Waits until the pool holds `capacity` pairs; false at the time limit or once stopped.
  bool WaitFull(std::chrono::milliseconds timeout);
  // Stops and joins the refill thread; the pairs still ready are wiped. Idempotent.
  void Stop();

  Stats GetStats() const;
  std::size_t Ready() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  void refill(std::stop_token stop);

  // Constant after construction.
  const std::size_t capacity_;

  mutable Mutex mu_;
  std::condition_variable_any changed_;  // with mu_: a pair taken or made, or stopped
  std::deque<srp::Ephemeral> ready_ Q7_GUARDED_BY(mu_);
  Stats stats_ Q7_GUARDED_BY(mu_);
  std::size_t busy_ Q7_GUARDED_BY(mu_) = 0;  // handshakes running
  bool stopped_ Q7_GUARDED_BY(mu_) = false;

  std::jthread refill_;  // last member: started once the rest is in place
};

}  // namespace q7::ipc
