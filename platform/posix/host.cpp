/*
 * Holds the process-wide Host pointer: SetDefault installs a host and returns the previous one,
 * and Default aborts with a message while none is set.
 */
#include "platform/host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace q7::platform {
namespace {

std::atomic<Host*> g_default{nullptr};

}  // namespace

Host& Host::Default() {
  Host* host = g_default.load(std::memory_order_acquire);
  if (host == nullptr) {
    std::fputs("q7: platform::Host::Default() was read before the process chose its host\n",
               stderr);
    std::abort();
  }
  return *host;
}

Host* Host::SetDefault(Host* host) { return g_default.exchange(host, std::memory_order_acq_rel); }

}  // namespace q7::platform
