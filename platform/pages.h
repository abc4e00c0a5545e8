// Whole pages of memory for secrets: allocated outside the heap, locked into physical memory
// (never swapped out) and switched between read-write and read-only. The caller owns the
// pages it allocates and frees them; the functions themselves are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/result.h"

namespace q7::platform {

using Pages = std::span<std::uint8_t>;

enum class PageAccess { kReadWrite, kReadOnly };

// The system's page size.
std::size_t PageSize();

// `length` bytes (a multiple of the page size) of fresh read-write, zero-filled pages.
Result<Pages> AllocPages(std::size_t length);
Status FreePages(Pages pages);
Status LockPages(Pages pages);
Status UnlockPages(Pages pages);
Status ProtectPages(Pages pages, PageAccess access);

}  // namespace q7::platform
