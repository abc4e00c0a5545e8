// The module's options, as a service file's line gives them (argc/argv of every entry point).
// Pure: no PAM handle, no environment; the login program's environment is never read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace q7::pam {

// The agent's pipe on this machine (the Linux host's pipe folder). An agent on a simulated host
// listens under its host root instead: give that path with "socket=".
inline constexpr std::string_view kDefaultSocket = "/run/velmq7ia/velmq7ia-service";
// The connect deadline, and the default wait for each of the agent's replies: above the agent's
// own wait for the directory's answer at sign-in ("login_timeout", 5 seconds by default) and its
// fall-back to the local stores.
inline constexpr std::chrono::seconds kConnectLimit{1};
inline constexpr std::chrono::seconds kDefaultTimeout{8};
inline constexpr std::chrono::seconds kMaxTimeout{60};

struct Options {
  bool debug = false;
  bool use_first_pass = false;
  bool try_first_pass = false;
  std::string socket{kDefaultSocket};
  std::chrono::seconds timeout = kDefaultTimeout;
  // Options not understood (or with a bad value), as written, for the caller to log.
  std::vector<std::string> rejected;
};

Options ParseOptions(int argc, const char** argv);

}  // namespace q7::pam
