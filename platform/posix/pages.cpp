/*
 * Maps anonymous private memory in whole pages and locks, protects or unmaps it. No record of
 * ranges is kept: each call acts on the address and length in the Pages it is given, and a failed
 * system call comes back as an error.
 */
#include "platform/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/sys_error.h"

namespace q7::platform {

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Result<Pages> AllocPages(std::size_t length) {
  // Zero needs its own test because 0 % PageSize() is 0. With 4096-byte pages, 8192 passes and
  // 5000 is refused.
  if (length == 0 || length % PageSize() != 0) {
    return Error("allocate pages: length is not a whole number of pages");
  }
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return LastSystemError("allocate pages");
  // Secrets stay out of core dumps.
  (void)::madvise(p, length, MADV_DONTDUMP);
  return Pages(static_cast<std::uint8_t*>(p), length);
}

Status FreePages(Pages pages) {
  if (::munmap(pages.data(), pages.size()) != 0) return LastSystemError("release pages");
  return {};
}

Status LockPages(Pages pages) {
  if (::mlock(pages.data(), pages.size()) != 0) return LastSystemError("lock pages");
  return {};
}

Status UnlockPages(Pages pages) {
  if (::munlock(pages.data(), pages.size()) != 0) return LastSystemError("unlock pages");
  return {};
}

Status ProtectPages(Pages pages, PageAccess access) {
  // Any value other than kReadWrite gives read-only pages.
  const int prot = access == PageAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  if (::mprotect(pages.data(), pages.size(), prot) != 0) return LastSystemError("protect pages");
  return {};
}

}  // namespace q7::platform
