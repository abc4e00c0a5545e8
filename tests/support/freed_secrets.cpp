#include "tests/support/freed_secrets.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

namespace q7::testing {
namespace {

constexpr std::size_t kMaxNeedles = 8;
constexpr std::size_t kMaxSizes = 8;
// Every block carries its requested size in a header of this many bytes (keeps max_align_t).
constexpr std::size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

struct Watch {
  std::atomic<bool> on{false};
  std::atomic<int> scanning{0};  // frees being searched right now
  std::string needles[kMaxNeedles];
  std::size_t count = 0;  // written only while `on` is false and nobody scans
  std::atomic<int> hits[kMaxNeedles];
  std::atomic<std::size_t> sizes[kMaxNeedles][kMaxSizes];
};

Watch& TheWatch() {
  static Watch* w = new Watch();  // never freed: frees may come after static destruction
  return *w;
}

}  // namespace

// Called for every find: a debugger's breakpoint here shows who freed the block.
[[gnu::noinline]] void FreedSecretFound(const void* block, std::size_t size) {
  asm volatile("" : : "r"(block), "r"(size) : "memory");
}

namespace {

void Search(const void* block, std::size_t size) {
  Watch& w = TheWatch();
  if (!w.on.load(std::memory_order_acquire)) return;
  w.scanning.fetch_add(1);
  if (w.on.load(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < w.count; ++i) {
      const std::string& n = w.needles[i];
      if (size >= n.size() && ::memmem(block, size, n.data(), n.size()) != nullptr) {
        FreedSecretFound(block, size);
        const int at = w.hits[i].fetch_add(1);
        if (at < static_cast<int>(kMaxSizes)) w.sizes[i][at].store(size);
      }
    }
  }
  w.scanning.fetch_sub(1);
}

void* Allocate(std::size_t size) noexcept {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  Search(p, size);
  // Cleared once searched, so a later block made from this memory never shows the same
  // find again.
  if (TheWatch().on.load(std::memory_order_relaxed)) std::memset(p, 0, size);
  std::free(raw);
}

void* AllocateOrThrow(std::size_t size) {
  for (;;) {
    if (void* p = Allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

FreedSecretWatch::FreedSecretWatch(std::initializer_list<std::string_view> needles) {
  Watch& w = TheWatch();
  if (w.on.load() || needles.size() > kMaxNeedles)
    throw std::logic_error("FreedSecretWatch misuse");
  std::size_t i = 0;
  for (std::string_view n : needles) {
    if (n.size() < 8) throw std::logic_error("FreedSecretWatch: needle too short");
    w.needles[i].assign(n);  // allocated before the watch starts
    w.hits[i].store(0);
    ++i;
  }
  w.count = needles.size();
  w.on.store(true, std::memory_order_release);
}

FreedSecretWatch::~FreedSecretWatch() { (void)Stop(); }

std::vector<std::string> FreedSecretWatch::Stop() {
  Watch& w = TheWatch();
  if (!w.on.exchange(false)) return {};
  while (w.scanning.load() != 0) std::this_thread::yield();
  std::vector<std::string> found;
  for (std::size_t i = 0; i < w.count; ++i) {
    const int n = w.hits[i].load();
    if (n == 0) continue;
    std::string d =
        "needle #" + std::to_string(i) + " found in " + std::to_string(n) + " freed blocks (sizes";
    for (int k = 0; k < n && k < static_cast<int>(kMaxSizes); ++k) {
      d += ' ' + std::to_string(w.sizes[i][k].load());
    }
    found.push_back(d + ")");
  }
  for (std::size_t i = 0; i < w.count; ++i) {
    std::fill(w.needles[i].begin(), w.needles[i].end(), '\0');
  }
  w.count = 0;
  return found;
}

}  // namespace q7::testing

// The replaced global allocation functions (the aligned forms keep the library's own).
void* operator new(std::size_t size) { return q7::testing::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return q7::testing::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return q7::testing::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return q7::testing::Allocate(size);
}
void operator delete(void* p) noexcept { q7::testing::Release(p); }
void operator delete[](void* p) noexcept { q7::testing::Release(p); }
void operator delete(void* p, std::size_t) noexcept { q7::testing::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { q7::testing::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { q7::testing::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { q7::testing::Release(p); }
