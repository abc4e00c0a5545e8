// Conversion of operating-system failures into Error values: the only place errno is read.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace q7::platform {

// "<what>: <strerror text>", carrying the errno value as the error's code.
Error SystemError(int errnum, std::string_view what);
// The same for the current errno.
Error LastSystemError(std::string_view what);

// Codes the host layer uses in Error::Code() beside errno values.
inline constexpr int kErrFileNotFound = 2;  // ENOENT, "the system cannot find the file"

}  // namespace q7::platform
