#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace q7::platform {

Error SystemError(int errnum, std::string_view what) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, text), errnum);
}

Error LastSystemError(std::string_view what) { return SystemError(errno, what); }

}  // namespace q7::platform
