// The computer's name, as the default host's accounts area gives it (Accounts::ComputerName):
// on the simulated host the real host name in upper case, unless the host root overrides it
// with a file "computer_name" (its first line is used), so simulated fleets get distinct
// machines. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/base/result.h"
#include "platform/sys_error.h"

namespace q7::platform {

Result<std::string> ComputerName();

// The name as UTF-16 into `buf` with a terminating zero; `size` becomes the count of units
// written (without the zero). When `buf` is too small, fails with code kErrorMoreData and
// sets `size` to the units needed, terminator included.
Status ComputerNameUtf16(std::span<char16_t> buf, std::size_t& size);

// UTF-8 and UTF-16 conversions; invalid input fails.
Result<std::u16string> Utf8ToUtf16(std::string_view text);
Result<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace q7::platform
