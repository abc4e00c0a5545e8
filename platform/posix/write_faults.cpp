/*
 * Makes file writes fail on demand, through a budget of writes shared by all threads.
 */
#include "platform/write_faults.h"

#include <atomic>

namespace q7::platform {
namespace {

std::atomic<long> g_budget{-1};  // writes still let through; negative: no faults
std::atomic<long> g_seen{0};

}  // namespace

void FailFileWritesAfter(long writes) {
  g_seen.store(0);
  g_budget.store(writes < 0 ? 0 : writes);
}

void StopFailingFileWrites() { g_budget.store(-1); }

long FileWritesSeen() { return g_seen.load(); }

WriteVerdict CheckFileWrite(std::size_t size) {
  long budget = g_budget.load();
  // A failed exchange reloads `budget`, so racing writers never spend the same unit. With a budget
  // of 2, the third write, of 100 bytes, gets {50, true}.
  while (budget > 0 && !g_budget.compare_exchange_weak(budget, budget - 1)) {
  }
  if (budget == 0) return {size / 2, true};
  g_seen.fetch_add(1);
  return {size, false};
}

}  // namespace q7::platform
