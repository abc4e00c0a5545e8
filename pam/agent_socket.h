// The module's connection to the agent's pipe: a Unix stream socket at an absolute path, with a
// deadline on the connect and on every read and write, so that a login program is never held
// by an agent that is missing, stuck or gone. Every failure, a deadline included, carries
// logon::ErrAgentUnreachable as its cause. One connection is used by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "platform/pipe.h"

namespace q7::pam {

// Connects within `connect_limit`; each later read and write of the connection waits at most
// `io_limit`.
Result<std::unique_ptr<platform::PipeConnection>> DialAgent(const std::string& path,
                                                            std::chrono::milliseconds connect_limit,
                                                            std::chrono::milliseconds io_limit);

}  // namespace q7::pam
