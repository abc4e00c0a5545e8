// For tests only: makes a host the process's default host (Host::Default) for the lifetime of
// this object and puts the previous one back afterwards. Scopes nest; create and destroy them
// on the test's main thread while no other thread reads the default.
#pragma once

#include "platform/host.h"

namespace q7::platform::testing {

class ScopedDefaultHost {
 public:
  explicit ScopedDefaultHost(Host& host) : previous_(Host::SetDefault(&host)) {}
  ~ScopedDefaultHost() { Host::SetDefault(previous_); }
  ScopedDefaultHost(const ScopedDefaultHost&) = delete;
  ScopedDefaultHost& operator=(const ScopedDefaultHost&) = delete;

 private:
  Host* previous_;
};

}  // namespace q7::platform::testing
