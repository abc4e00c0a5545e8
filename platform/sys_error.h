// The system result codes of the host layer and the conversion of operating-system failures
// into them. Error::Code() carries one of these codes and nothing else: errno values are
// translated here, at the host boundary, so a code never means two things. This header is the
// only list of codes; callers compare against these names.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace q7::platform {

// Files, memory and the general failures.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorInvalidData = 13;  // a stored file is unreadable
inline constexpr int kErrorGenFailure = 31;   // a system failure with no closer code
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorBrokenPipe = 109;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInsufficientBuffer = 122;
inline constexpr int kErrorDirNotEmpty = 145;
inline constexpr int kErrorBusy = 170;
inline constexpr int kErrorFilenameTooLong = 206;
inline constexpr int kErrorMoreData = 234;   // the buffer or enumeration has more
inline constexpr int kErrorDirectory = 267;  // the directory name is invalid
inline constexpr int kErrorTimeout = 1460;

// Accounts, groups, sessions and logon.
inline constexpr int kErrorNoToken = 1008;
inline constexpr int kErrorNotFound = 1168;  // no such session
inline constexpr int kErrorLogonFailure = 1326;
inline constexpr int kErrorAccountDisabled = 1331;
inline constexpr int kErrorNoneMapped = 1332;      // no account has that name or SID
inline constexpr int kErrorSpecialAccount = 1371;  // built-in account cannot be deleted
inline constexpr int kErrorSpecialGroup = 1372;    // built-in group cannot be deleted
inline constexpr int kErrorMemberNotInAlias = 1377;
inline constexpr int kErrorMemberInAlias = 1378;
inline constexpr int kErrorAliasExists = 1379;
inline constexpr int kErrorNoSuchMember = 1387;
inline constexpr int kErrorInvalidMember = 1388;  // membership would make a cycle
inline constexpr int kErrorBadUsername = 2202;
inline constexpr int kErrorGroupNotFound = 2220;
inline constexpr int kErrorUserNotFound = 2221;
inline constexpr int kErrorGroupExists = 2223;
inline constexpr int kErrorUserExists = 2224;

// File encryption.
inline constexpr int kErrorNoEfsCert = 6004;  // no user certificate
inline constexpr int kErrorFileNotEncrypted = 6007;

// WMI answers "invalid namespace" / "invalid class" (their HRESULT values).
inline constexpr int kErrorWmiInvalidNamespace = static_cast<int>(0x8004100EU);
inline constexpr int kErrorWmiInvalidClass = static_cast<int>(0x80041010U);

// The code above that stands for `errnum` (kErrorGenFailure when none is closer).
int SystemCodeOfErrno(int errnum);

// "<what>: <strerror text>", carrying the translated code.
Error SystemError(int errnum, std::string_view what);
// The same for the current errno.
Error LastSystemError(std::string_view what);

}  // namespace q7::platform
