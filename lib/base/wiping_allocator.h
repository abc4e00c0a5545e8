// An allocator that zeroes every block with SecureZero before handing it back, for containers
// that grow while they hold a secret (a growing buffer frees its old, smaller blocks with the
// secret's first bytes still in them). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/base/bytes.h"

namespace q7 {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text whose every block is wiped when it is given back.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace q7
