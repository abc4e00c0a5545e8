/*
 * Translates errno values into the platform layer's own error codes and builds Errors that carry
 * both a code and a readable text. LastSystemError passes the current errno to SystemError, which
 * takes the code from SystemCodeOfErrno.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace q7::platform {

int SystemCodeOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    // On Linux EWOULDBLOCK is the same number, so a non-blocking lock attempt that finds the lock
    // held lands here.
    case EAGAIN: return kErrorLockViolation;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ETIMEDOUT: return kErrorTimeout;
    case ENOTSUP: return kErrorNotSupported;
    default: return kErrorGenFailure;
  }
}

Error SystemError(int errnum, std::string_view what) {
  char buf[256];
  // The GNU form may return a static string and leave `buf` unwritten, so only the returned
  // pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, text), SystemCodeOfErrno(errnum));
}

// Call it straight after the failing call, since any library call in between may overwrite errno.
Error LastSystemError(std::string_view what) { return SystemError(errno, what); }

}  // namespace q7::platform
