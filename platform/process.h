// Starting other programs. The agent starts a program and goes on without it: the program runs in
// a process group of its own, is never waited for by the caller, and the host layer makes sure
// it never lingers as a zombie of the agent once it ends. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

// Starts `program` with `args` (not including the program's own name) and returns once it has
// started: an error means it never ran. A `program` without a "/" is looked up in the folders of
// PATH, in order; only absolute folders are searched, so the current folder never supplies it.
// The program inherits the environment and the standard output and error, reads its standard
// input from an empty source, and gets no other open handle of the caller.
// Errors: "exec: \"<program>\": executable file not found in PATH", or the system's reason.
Status StartDetached(std::string_view program, std::span<const std::string> args);

// The identifier of the calling process.
std::int64_t CurrentProcessId();

}  // namespace q7::platform
