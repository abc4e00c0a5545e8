// A client for the simulator's loopback control API, for tests, the demo driver and anyone
// scripting the simulator from C++. One short HTTP/1.1 request per call; no state kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::dirsim {

struct ControlAnswer {
  int status = 0;
  std::string body;  // the JSON answer
};

// Sends `method path` with a JSON `body` (empty for none) to 127.0.0.1:`port`.
Result<ControlAnswer> CallControl(std::uint16_t port, std::string_view method,
                                  std::string_view path, std::string_view body = {});

}  // namespace q7::dirsim
