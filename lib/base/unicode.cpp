#include "lib/base/unicode.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <mutex>

namespace q7 {
namespace {

// The library's exported names carry its version ("u_foldCase_72"); the headers' renaming
// macros spell them, so the names looked up always match the headers compiled against.
#define Q7_ICU_NAME_TEXT(name) #name
#define Q7_ICU_NAME(name) Q7_ICU_NAME_TEXT(name)

struct Icu {
  decltype(&u_foldCase) foldCase = nullptr;
  decltype(&u_charType) charType = nullptr;
};

std::atomic<bool> loaded{false};

// Maps the library once. A failure is remembered: the functions then answer as documented in
// the header instead of retrying on every call.
const Icu& Library() {
  static const Icu icu = [] {
    Icu out;
    void* handle = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return out;
    out.foldCase = reinterpret_cast<decltype(&u_foldCase)>(dlsym(handle, Q7_ICU_NAME(u_foldCase)));
    out.charType = reinterpret_cast<decltype(&u_charType)>(dlsym(handle, Q7_ICU_NAME(u_charType)));
    loaded.store(true, std::memory_order_release);
    return out;  // the handle stays open for the life of the process
  }();
  return icu;
}

}  // namespace

char32_t FoldCaseSimple(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c;
  const Icu& icu = Library();
  if (icu.foldCase == nullptr) return c;
  return static_cast<char32_t>(icu.foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

bool IsLetterOrNumber(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  }
  if (c > 0x10FFFF) return false;
  const Icu& icu = Library();
  if (icu.charType == nullptr) return false;
  const auto mask = U_MASK(icu.charType(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool UnicodeLibraryLoaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace q7
