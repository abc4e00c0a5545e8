// Agent-state flags: numbered booleans by which threads tell each other that something is
// ready. One process-wide table guarded by a reader-writer lock; never persisted. Waiters
// poll every 100 milliseconds.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>

#include "lib/base/context.h"
#include "lib/base/mutex.h"

namespace q7::utils {

enum Flag : int {
  kVerifierStoreReady = 0,
  kMasterKeyReady = 1,
  kDeviceStatusReady = 2,
  kServerConnected = 3,
  kDisconnectedMock = 4,
  kTenantKeyReceived = 6,
};

class FlagWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{100};
  void Set(std::initializer_list<int> flags);
  void Unset(std::initializer_list<int> flags);
  bool Get(int flag) const;
  // Waits until `flag` equals `value`. A negative timeout means no limit; a zero timeout
  // reads once. Returns false on time-out or when `ctx` is cancelled.
  bool Wait(int flag, bool value, const Context* ctx, std::chrono::milliseconds timeout) const;

 private:
  void SetAll(bool value, std::initializer_list<int> flags);

  mutable SharedMutex m_;
  std::map<int, bool> flags_ Q7_GUARDED_BY(m_);  // a flag never set reads false
};

// The one process-wide instance.
FlagWatcher& Flags();

}  // namespace q7::utils
