// WaitGroup: counts running long-lived threads so their owner can wait for them to end.
// Add before starting a thread, Done when it ends; Wait blocks until the count is zero.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>

#include "lib/base/mutex.h"

namespace q7 {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits at most `limit`; returns true when the count reached zero in time.
  bool WaitFor(std::chrono::steady_clock::duration limit);
  int Count() const;

 private:
  mutable Mutex m_;
  std::condition_variable cv_;
  int count_ Q7_GUARDED_BY(m_) = 0;
};

}  // namespace q7
