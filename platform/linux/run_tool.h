// Running one of the machine's administration tools to its end: an exact argument vector (no
// shell, no PATH search: the program is an absolute path), a clean environment, optional
// bytes on standard input (how secrets reach a tool: never in its arguments), and standard
// output and error gathered for the error message. Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform::linux_host {

struct ToolRun {
  int exit_status = 0;  // the tool's exit status; 128 + N when it died of signal N
  std::string output;   // standard output and error, as the tool wrote them
};

// `argv[0]` is the program's absolute path. Fails only when the tool could not be run or
// waited for; a tool that ran and failed is a ToolRun with its exit status.
Result<ToolRun> RunTool(std::span<const std::string> argv, std::string_view input = {});

}  // namespace q7::platform::linux_host
