/*
 * Reads the arguments in one pass over the defaults; when an option is repeated the last valid
 * value wins, and a rejected one changes nothing.
 */
#include "pam/options.h"

#include "lib/base/bytes.h"

namespace q7::pam {

Options ParseOptions(int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg == "debug") {
      o.debug = true;
    } else if (arg == "use_first_pass") {
      o.use_first_pass = true;
    } else if (arg == "try_first_pass") {
      o.try_first_pass = true;
    } else if (arg.starts_with("socket=") && arg.size() > 7 && arg[7] == '/') {
      o.socket = std::string(arg.substr(7));
    } else if (arg.starts_with("timeout=")) {
      const auto n = ParseDecimal(arg.substr(8));
      // "timeout=60" is accepted; "timeout=0" and "timeout=61" are rejected and leave the timeout
      // as it was.
      if (n && *n >= 1 && *n <= kMaxTimeout.count()) {
        o.timeout = std::chrono::seconds(*n);
      } else {
        o.rejected.emplace_back(arg);
      }
    } else {
      o.rejected.emplace_back(arg);
    }
  }
  return o;
}

}  // namespace q7::pam
