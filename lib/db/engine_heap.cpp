#include "lib/db/engine_heap.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "lib/base/bytes.h"
#include "lib/base/no_destructor.h"
#include "lib/db/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace q7::db {

namespace {

// Free blocks are poisoned in address-sanitizer builds, so the engine reading or writing a
// block it freed (or past its own block into a free one) is still reported. The mappings hold
// the engine's pointers to memory of other allocators (the cipher's crypto contexts), so the
// leak checker scans them like globals.
#if defined(__SANITIZE_ADDRESS__)
void Poison(const void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void Unpoison(const void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
void WatchRoots(const void* p, std::size_t n) { __lsan_register_root_region(p, n); }
void UnwatchRoots(const void* p, std::size_t n) { __lsan_unregister_root_region(p, n); }
#else
void Poison(const void*, std::size_t) {}
void Unpoison(const void*, std::size_t) {}
void WatchRoots(const void*, std::size_t) {}
void UnwatchRoots(const void*, std::size_t) {}
#endif

// Every mapping starts on this boundary, so the header of the mapping a block lies in is found
// by masking the block's address. No chunk is larger.
constexpr std::size_t kAlign = 512 * 1024;
// The header at the start of every mapping; blocks start after it, 16-byte aligned.
constexpr std::size_t kHeader = 128;
constexpr std::uint32_t kMagic = 0x51374548;
constexpr std::uint16_t kLarge = 0xffff;  // class of a block with a mapping of its own
constexpr int kBitmapWords = 8;

// Block sizes: 16 to 128 in steps of 16, then four classes per doubling (1.25x, 1.5x, 1.75x,
// 2x of the power of two below) up to kLargestClass.
constexpr std::array<std::uint32_t, EngineHeap::kClassCount> MakeClasses() {
  std::array<std::uint32_t, EngineHeap::kClassCount> sizes{};
  int i = 0;
  for (std::uint32_t s = 16; s <= 128; s += 16) sizes[i++] = s;
  for (std::uint32_t base = 128; base < EngineHeap::kLargestClass; base *= 2) {
    for (std::uint32_t q = 5; q <= 8; ++q) sizes[i++] = base * q / 4;
  }
  return sizes;
}
constexpr auto kClassSize = MakeClasses();
static_assert(kClassSize.back() == EngineHeap::kLargestClass);

// The smallest class holding `n` bytes, 1 <= n <= kLargestClass.
constexpr int ClassOf(std::size_t n) {
  if (n <= 128) return static_cast<int>((n + 15) / 16) - 1;
  const int bits = std::bit_width(n - 1);  // 2^(bits-1) < n <= 2^bits, bits >= 8
  const std::size_t half = std::size_t{1} << (bits - 1);
  const std::size_t step = half / 4;
  const int quarter = static_cast<int>((n - half + step - 1) / step);  // 1..4
  return 8 + (bits - 8) * 4 + quarter - 1;
}

constexpr bool ClassesAgree() {
  for (int i = 0; i < EngineHeap::kClassCount; ++i) {
    if (ClassOf(kClassSize[i]) != i) return false;
    if (i + 1 < EngineHeap::kClassCount && ClassOf(kClassSize[i] + 1) != i + 1) return false;
  }
  return true;
}
static_assert(ClassesAgree());

std::size_t RoundToPages(std::size_t n) {
  const std::size_t page = platform::PageSize();
  return (n + page - 1) / page * page;
}

// Chunks are modest, since a chunk partly in use is resident (being locked): 8 KiB for the
// small classes, about 32 KiB for the middle ones, and four blocks for the largest ones.
std::size_t ChunkSizeOf(std::uint32_t block) {
  constexpr std::size_t kSmall = 8 * 1024;
  constexpr std::size_t kMiddle = 32 * 1024;
  if (block <= 1024) return kSmall;
  const std::size_t blocks = std::max<std::size_t>(4, (kMiddle - kHeader) / block);
  return RoundToPages(kHeader + blocks * block);
}
static_assert((8 * 1024 - kHeader) / 16 <= kBitmapWords * 64);
static_assert(kHeader + 4 * EngineHeap::kLargestClass + 64 * 1024 <= kAlign);

}  // namespace

// The header of a mapping: a chunk of blocks of one class, or one large block.
struct EngineHeap::Chunk {
  std::uint32_t magic = kMagic;
  std::uint16_t cls = 0;  // kLarge for a block with a mapping of its own
  bool locked = false;
  std::uint32_t used = 0;      // blocks in use
  std::uint32_t capacity = 0;  // blocks the chunk holds
  std::uint32_t hint = 0;      // no word of `bits` below this one has a free block
  std::size_t size = 0;        // bytes mapped, the header included
  Chunk* prev = nullptr;       // in the class's partial list or in the cache
  Chunk* next = nullptr;
  Chunk* all_prev = nullptr;  // in the list of every mapping
  Chunk* all_next = nullptr;
  std::uint64_t bits[kBitmapWords] = {};  // one bit per block, set while in use

  std::uint8_t* Data() { return reinterpret_cast<std::uint8_t*>(this) + kHeader; }
  std::uint32_t BlockSize() const { return kClassSize[cls]; }

  // Prepares an empty chunk (fresh, or from the cache) for blocks of class `c`.
  void Format(int c) {
    cls = static_cast<std::uint16_t>(c);
    capacity = static_cast<std::uint32_t>(
        std::min<std::size_t>((size - kHeader) / kClassSize[c], kBitmapWords * 64));
    used = 0;
    hint = 0;
    // The bits past the last block read as in use, so they are never handed out.
    for (std::uint32_t w = 0; w < kBitmapWords; ++w) {
      const std::uint32_t first = w * 64;
      if (capacity >= first + 64) bits[w] = 0;
      else if (capacity <= first) bits[w] = ~std::uint64_t{0};
      else bits[w] = ~std::uint64_t{0} << (capacity - first);
    }
  }

  std::uint32_t TakeBlock() {
    for (std::uint32_t w = hint;; ++w) {
      if (bits[w] == ~std::uint64_t{0}) continue;
      const auto b = static_cast<std::uint32_t>(std::countr_one(bits[w]));
      bits[w] |= std::uint64_t{1} << b;
      hint = w;
      ++used;
      return w * 64 + b;
    }
  }

  void GiveBlock(std::uint32_t i) {
    bits[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    hint = std::min(hint, i / 64);
    --used;
  }
};

EngineHeap::Chunk* EngineHeap::HeaderOf(const void* p) {
  static_assert(sizeof(Chunk) <= kHeader);
  auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kAlign - 1));
  assert(c->magic == kMagic && "not a block of this heap");
  return c;
}

namespace {

template <class Node>
void PushFront(Node*& head, Node* n) {
  n->prev = nullptr;
  n->next = head;
  if (head != nullptr) head->prev = n;
  head = n;
}

template <class Node>
void Unlink(Node*& head, Node* n) {
  if (n->prev != nullptr) n->prev->next = n->next;
  else head = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  n->prev = n->next = nullptr;
}

}  // namespace

EngineHeap::EngineHeap(Options options) : options_(options) {}

EngineHeap::~EngineHeap() {
  MutexLock lk(mu_);
  while (all_ != nullptr) Unmap(all_);
}

std::size_t EngineHeap::Roundup(std::size_t n) {
  if (n <= kLargestClass) return kClassSize[ClassOf(std::max<std::size_t>(n, 1))];
  return RoundToPages(n + kHeader) - kHeader;
}

// A fresh mapping of `size` bytes on a kAlign boundary, locked if the system agrees, linked
// into the list of every mapping. Called with mu_ held.
EngineHeap::Chunk* EngineHeap::MapAligned(std::size_t size) {
  auto pages = platform::AllocPages(size + kAlign);
  if (!pages) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(pages->data());
  const std::uintptr_t base = (start + kAlign - 1) & ~(kAlign - 1);
  const std::size_t head = base - start;
  const std::size_t tail = pages->size() - head - size;
  if (head != 0) (void)platform::FreePages(pages->subspan(0, head));
  if (tail != 0) (void)platform::FreePages(pages->subspan(head + size, tail));
  const platform::Pages mine = pages->subspan(head, size);

  auto* c = new (mine.data()) Chunk();
  c->size = size;
  if (Status st = options_.lock(mine); st) {
    c->locked = true;
    stats_.bytes_locked += size;
  } else {
    ++stats_.lock_refusals;
    if (!std::exchange(warned_, true)) {
      refusal_ = st.error().Message();
      warn_pending_ = true;
    }
  }
  c->all_next = all_;
  if (all_ != nullptr) all_->all_prev = c;
  all_ = c;
  stats_.bytes_mapped += size;
  ++stats_.mappings_made;
  WatchRoots(c, size);
  return c;
}

// Gives a mapping back to the system. Called with mu_ held.
void EngineHeap::Unmap(Chunk* c) {
  if (c->all_prev != nullptr) c->all_prev->all_next = c->all_next;
  else all_ = c->all_next;
  if (c->all_next != nullptr) c->all_next->all_prev = c->all_prev;
  stats_.bytes_mapped -= c->size;
  if (c->locked) stats_.bytes_locked -= c->size;
  const platform::Pages pages(reinterpret_cast<std::uint8_t*>(c), c->size);
  UnwatchRoots(c, c->size);
  // A later mapping at the same address must not inherit this one's poisoned blocks.
  Unpoison(c, c->size);
  (void)platform::FreePages(pages);
}

// A chunk for class `cls` with a free block: from the cache when one of the right size is
// there, otherwise newly mapped. Called with mu_ held.
EngineHeap::Chunk* EngineHeap::TakeChunk(int cls) {
  const std::size_t size = ChunkSizeOf(kClassSize[cls]);
  Chunk* c = cache_;
  while (c != nullptr && c->size != size) c = c->next;
  if (c != nullptr) {
    Unlink(cache_, c);
    --stats_.cached_chunks;
    cache_bytes_ -= c->size;
  } else {
    c = MapAligned(size);
    if (c == nullptr) return nullptr;
    ++stats_.chunks;
    // Every block starts free, hence poisoned.
    Poison(c->Data(), size - kHeader);
  }
  c->Format(cls);
  return c;
}

// An empty chunk goes to the front of the cache; the chunks emptied longest ago go back to
// the system while the cache is over its size (it keeps the newest one in any case, so a
// single block of any class freed and allocated in a loop never maps again). Its blocks were
// wiped as they were freed. Called with mu_ held.
void EngineHeap::Retire(Chunk* c) {
  PushFront(cache_, c);
  ++stats_.cached_chunks;
  cache_bytes_ += c->size;
  if (cache_bytes_ <= options_.cache_bytes) return;
  Chunk* oldest = cache_;
  while (oldest->next != nullptr) oldest = oldest->next;
  while (cache_bytes_ > options_.cache_bytes && oldest != cache_) {
    Chunk* newer = oldest->prev;
    Unlink(cache_, oldest);
    --stats_.cached_chunks;
    cache_bytes_ -= oldest->size;
    --stats_.chunks;
    Unmap(oldest);
    oldest = newer;
  }
}

void* EngineHeap::Allocate(std::size_t n) {
  if (n > kLargestClass) return AllocateLarge(n);
  const int cls = ClassOf(std::max<std::size_t>(n, 1));
  const std::size_t size = kClassSize[cls];
  std::uint8_t* p = nullptr;
  {
    MutexLock lk(mu_);
    Chunk* c = partial_[cls];
    if (c == nullptr) {
      c = TakeChunk(cls);
      if (c != nullptr) PushFront(partial_[cls], c);
    }
    if (c != nullptr) {
      p = c->Data() + std::size_t{c->TakeBlock()} * size;
      if (c->used == c->capacity) Unlink(partial_[cls], c);
      ++stats_.blocks_in_use;
      stats_.bytes_in_use += size;
    }
  }
  WarnOnce();
  if (p != nullptr) Unpoison(p, size);
  return p;
}

void EngineHeap::Free(void* p) {
  if (p == nullptr) return;
  Chunk* c = HeaderOf(p);
  if (c->cls == kLarge) {
    FreeLarge(c);
    return;
  }
  // The block is still ours until its bit is cleared: wipe it outside the lock.
  const std::size_t size = c->BlockSize();
  SecureZero(p, size);
  Poison(p, size);
  MutexLock lk(mu_);
  const auto index = static_cast<std::uint32_t>((static_cast<std::uint8_t*>(p) - c->Data()) / size);
  const bool was_full = c->used == c->capacity;
  c->GiveBlock(index);
  --stats_.blocks_in_use;
  stats_.bytes_in_use -= size;
  if (c->used == 0) {
    if (!was_full) Unlink(partial_[c->cls], c);
    Retire(c);
  } else if (was_full) {
    PushFront(partial_[c->cls], c);
  }
}

void* EngineHeap::AllocateLarge(std::size_t n) {
  if (n > std::size_t{INT_MAX}) return nullptr;
  const std::size_t size = RoundToPages(n + kHeader);
  Chunk* c = nullptr;
  {
    MutexLock lk(mu_);
    c = MapAligned(size);
    if (c != nullptr) {
      c->cls = kLarge;
      ++stats_.large_blocks;
      ++stats_.blocks_in_use;
      stats_.bytes_in_use += size - kHeader;
    }
  }
  WarnOnce();
  return c != nullptr ? c->Data() : nullptr;
}

void EngineHeap::FreeLarge(Chunk* c) {
  // The unmapped pages go back to the system with whatever they held: wipe them first.
  SecureZero(c->Data(), c->size - kHeader);
  MutexLock lk(mu_);
  --stats_.large_blocks;
  --stats_.blocks_in_use;
  stats_.bytes_in_use -= c->size - kHeader;
  Unmap(c);
}

void* EngineHeap::Reallocate(void* p, std::size_t n) {
  if (p == nullptr) return Allocate(n);
  const std::size_t old_size = UsableSize(p);
  if (Roundup(n) == old_size) return p;
  void* q = Allocate(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old_size, n));
  Free(p);  // wipes the block left behind
  return q;
}

std::size_t EngineHeap::UsableSize(const void* p) const {
  if (p == nullptr) return 0;
  const Chunk* c = HeaderOf(p);
  return c->cls == kLarge ? c->size - kHeader : c->BlockSize();
}

void EngineHeap::Relock() {
  MutexLock lk(mu_);
  for (Chunk* c = all_; c != nullptr; c = c->all_next) {
    if (c->locked)
      (void)options_.lock(platform::Pages(reinterpret_cast<std::uint8_t*>(c), c->size));
  }
}

void EngineHeap::Trim() {
  MutexLock lk(mu_);
  while (Chunk* c = cache_) {
    Unlink(cache_, c);
    --stats_.cached_chunks;
    cache_bytes_ -= c->size;
    --stats_.chunks;
    Unmap(c);
  }
}

EngineHeap::Stats EngineHeap::GetStats() const {
  MutexLock lk(mu_);
  return stats_;
}

// Logs the first refusal to lock, once, outside the heap's lock.
void EngineHeap::WarnOnce() {
  if (!warn_pending_.load(std::memory_order_relaxed)) return;
  std::string text;
  {
    MutexLock lk(mu_);
    if (!warn_pending_.exchange(false)) return;
    text = refusal_;
  }
  LOG_WARN(Log(),
           "the storage engine's memory could not be locked ({}); its blocks are still "
           "wiped when freed but may be swapped out",
           text);
}

// ---- the engine's allocator ----

namespace {

EngineHeap& ProcessHeap() {
  // Never destroyed: the engine may free blocks during static destruction.
  static NoDestructor<EngineHeap> heap;
  return *heap;
}

void* EngineMalloc(int n) {
  return n < 0 ? nullptr : ProcessHeap().Allocate(static_cast<std::size_t>(n));
}
void EngineFree(void* p) { ProcessHeap().Free(p); }
void* EngineRealloc(void* p, int n) {
  return n < 0 ? nullptr : ProcessHeap().Reallocate(p, static_cast<std::size_t>(n));
}
int EngineSize(void* p) { return static_cast<int>(ProcessHeap().UsableSize(p)); }
int EngineRoundup(int n) {
  return static_cast<int>(std::min<std::size_t>(
      EngineHeap::Roundup(static_cast<std::size_t>(std::max(n, 0))), INT_MAX));
}
int EngineInit(void*) { return SQLITE_OK; }
void EngineShutdown(void*) { ProcessHeap().Trim(); }

bool g_installed = false;  // written once, inside the call_once of InstallEngineHeap

}  // namespace

bool InstallEngineHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_mem_methods methods{};
    methods.xMalloc = EngineMalloc;
    methods.xFree = EngineFree;
    methods.xRealloc = EngineRealloc;
    methods.xSize = EngineSize;
    methods.xRoundup = EngineRoundup;
    methods.xInit = EngineInit;
    methods.xShutdown = EngineShutdown;
    // Copied by the engine. Refused once the engine has been initialised.
    const int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    g_installed = rc == SQLITE_OK;
    if (!g_installed) {
      LOG_WARN(Log(),
               "the storage engine was started before its locked heap could be installed "
               "({}); the encrypted stores use the cipher's memory security instead",
               sqlite3_errstr(rc));
    }
  });
  return g_installed;
}

EngineHeap* InstalledEngineHeap() { return InstallEngineHeap() ? &ProcessHeap() : nullptr; }

}  // namespace q7::db
