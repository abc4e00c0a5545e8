// The check every fuzz target ends a run with when a property does not hold. Header-only.
#pragma once

#include <cstdlib>

namespace q7::fuzz {

// A property that does not hold is a finding: abort, so libFuzzer keeps the input.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace q7::fuzz
