// The failures the database engine reports. Each is an error whose last cause names the
// operating system's error number the engine saw with that failure (0 when none), so a
// diagnostic can tell an engine failure (and why the system refused it) from any other.
#pragma once

#include <optional>

#include "lib/base/error.h"

namespace q7::db {

// The error an engine failure wraps: "system error number N", code N, one per number.
Error EngineErrno(int system_errno);

// The system error number of the engine failure in `err`'s chain; nullopt when the chain
// holds no engine failure.
std::optional<int> EngineSystemErrno(const Error& err);

}  // namespace q7::db
