// How long the end-to-end tests wait for what the processes they start do. A sanitizer build
// runs every process many times slower (a 10,000-user answer takes 10-20 times as long under
// the thread checker), so there every wait is the default build's wait times the build's
// scale, Q7_E2E_WAIT_SCALE (set by the sanitizer presets; 1 otherwise). Header only; the
// agent fixture's Eventually applies it to every wait of the tests built on it.
#pragma once

#include <chrono>

#ifndef Q7_E2E_WAIT_SCALE
#define Q7_E2E_WAIT_SCALE 1
#endif

namespace q7::e2e {

inline constexpr int kWaitScale = Q7_E2E_WAIT_SCALE;
static_assert(kWaitScale >= 1);

// A wait of the default build, scaled for this build.
constexpr std::chrono::milliseconds Wait(std::chrono::milliseconds d) { return d * kWaitScale; }

}  // namespace q7::e2e
