/*
 * Keeps one count under a mutex; the change that brings it to zero wakes all waiters, and since
 * their predicate tests the count first, waiting at zero returns at once.
 */
#include "lib/base/wait_group.h"

#include <cassert>

namespace q7 {

void WaitGroup::Add(int n) {
  MutexLock lock(m_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  MutexLock lock(m_);
  lock.Wait(cv_, [this]() Q7_REQUIRES(m_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration limit) {
  MutexLock lock(m_);
  return lock.WaitFor(cv_, limit, [this]() Q7_REQUIRES(m_) { return count_ == 0; });
}

int WaitGroup::Count() const {
  MutexLock lock(m_);
  return count_;
}

}  // namespace q7
