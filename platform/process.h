// Starting other programs, and the process-wide protection of the agent's own process. The agent
// starts a program and goes on without it: the program runs in a session and process group of
// its own, is never waited for by the caller, and the host layer makes sure it never lingers as
// a zombie of the agent once it ends. Stateless; safe from any thread, except ProtectProcess,
// which the process entry calls once before any other thread exists. The Processes area of a
// host holds these operations; the free functions below forward to the default host's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

class Processes {
 public:
  virtual ~Processes() = default;
  virtual Status StartDetached(std::string_view program, std::span<const std::string> args) = 0;
  // StartOutsideService with the answer to "is systemd the service manager" given.
  virtual Status StartOutsideService(std::string_view program, std::span<const std::string> args,
                                     bool systemd) = 0;
  virtual Status ProtectProcess() = 0;
  virtual std::int64_t CurrentProcessId() = 0;
};

// Starts `program` with `args` (not including the program's own name) and returns once it has
// started: an error means it never ran. A `program` without a "/" is looked up in the folders of
// PATH, in order; only absolute folders are searched, so the current folder never supplies it.
// The program inherits the environment and the standard output and error, reads its standard
// input from an empty source, gets no other open handle of the caller, and runs with the file
// creation mask 022 (not the agent's own, see ProtectProcess), as a service manager gives it.
// Errors: "exec: \"<program>\": executable file not found in PATH", or the system's reason.
Status StartDetached(std::string_view program, std::span<const std::string> args);

// Starts a program that must outlive the agent and its service (the installer that replaces
// the agent, and stops the agent's service on its way). Under a service manager that kills a
// stopped service's whole control group and confines it to a sandbox, the program is handed to
// the service manager as a transient unit of its own ("systemd-run"), so it runs outside the
// agent's control group and sandbox; the call returns once the manager has started it (or
// failed to). Without one (`systemd` false, or "systemd-run" not on PATH) it is StartDetached.
// The one-argument form asks the machine whether systemd is the service manager.
Status StartOutsideService(std::string_view program, std::span<const std::string> args);
Status StartOutsideService(std::string_view program, std::span<const std::string> args,
                           bool systemd);

// Protection for a process that holds secrets, made first thing in the process entry: no core
// file is ever written (core size limit 0), the process is not dumpable (no core, and other
// processes of the same user cannot attach to it or read its memory; only one with the
// capability to trace any process can), and every file and folder it creates is for its owner
// only unless it sets other bits explicitly (file creation mask 077). Errors name the step.
Status ProtectProcess();

// The identifier of the calling process.
std::int64_t CurrentProcessId();

}  // namespace q7::platform
