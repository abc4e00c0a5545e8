#include "lib/base/wait_group.h"

#include <cassert>

namespace q7 {

void WaitGroup::Add(int n) {
  std::lock_guard lock(m_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [this] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(m_);
  return count_;
}

}  // namespace q7
