#include "platform/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace q7::platform {
namespace {

TEST(SystemError, ErrnoBecomesTheSystemCodeOfTheSameMeaning) {
  struct Case {
    int errnum;
    int code;
  } cases[] = {
      {ENOENT, kErrorFileNotFound}, {EACCES, kErrorAccessDenied}, {EPERM, kErrorAccessDenied},
      {EEXIST, kErrorFileExists},   {ENOSPC, kErrorDiskFull},     {EINVAL, kErrorInvalidParameter},
      {EXDEV, kErrorGenFailure},
  };
  for (const auto& c : cases) {
    const Error err = SystemError(c.errnum, "open x");
    EXPECT_EQ(err.Code(), c.code) << c.errnum;
    EXPECT_TRUE(err.Message().starts_with("open x: ")) << err.Message();
  }
  // EACCES is 13 on Linux, which is also the code of unreadable stored data: the two must
  // stay apart.
  EXPECT_NE(SystemError(EACCES, "x").Code(), kErrorInvalidData);
}

}  // namespace
}  // namespace q7::platform
