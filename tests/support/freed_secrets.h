// For tests only. Linking this library replaces the program's global operator new and delete:
// while a FreedSecretWatch is alive, every block handed back through operator delete is
// searched for the watched byte strings before it returns to the heap, so a test can show that
// no copy of a secret was freed without being wiped. Blocks of C libraries (malloc) and small
// strings kept inside their object are not seen. One watch at a time; any thread may allocate.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace q7::testing {

class FreedSecretWatch {
 public:
  // Starts watching for each of `needles` (at most 8, each at least 8 bytes). The texts are
  // copied; the caller's own copies must outlive the watch (or be wiped before they go).
  FreedSecretWatch(std::initializer_list<std::string_view> needles);
  ~FreedSecretWatch();
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  // Stops watching (later frees are not searched) and describes every needle found in a freed
  // block: "needle #i found in n freed blocks (sizes ...)". Empty when none was found.
  std::vector<std::string> Stop();
};

// Called for each block found holding a needle; set a debugger's breakpoint here to see the
// call that freed it.
void FreedSecretFound(const void* block, std::size_t size);

}  // namespace q7::testing
