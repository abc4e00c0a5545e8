// EngineHeap: the storage engine's allocator. Every block it hands out lives in memory locked
// into RAM (never swapped out) and kept out of core dumps, and every block is wiped when it is
// freed (a realloc wipes the block it leaves), so rows, keys and pages the engine held in
// memory do not outlive their use. The price is a memset per free, not a system call per
// allocation: memory is taken from the system in chunks, each mapped and locked once, and
// blocks are served from them by size class (16-byte steps up to 128 bytes, then four classes
// per doubling up to kLargestClass). A chunk goes back to the system when none of its blocks
// is in use, except for a small, bounded cache of empty chunks that keeps a busy run from
// mapping and unmapping in a loop. A block larger than the largest class gets a mapping of
// its own.
//
// A chunk the system refuses to lock (an unprivileged process over its locked-memory limit)
// is still used and still wiped; refusals are counted and logged once, never per block.
//
// Threading: every method is safe from any thread (one mutex; a wipe runs outside it). The
// heap owns its mappings: destroying it returns them all, so it must outlive its blocks. The
// process's own heap, the one the engine uses, is never destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "platform/pages.h"

namespace q7::db {

class EngineHeap {
 public:
  static constexpr std::size_t kLargestClass = 64 * 1024;
  static constexpr int kClassCount = 44;

  struct Options {
    // Locks a fresh mapping into memory (tests replace it to act out a refusal).
    Status (*lock)(platform::Pages) = &platform::LockPages;
    // Empty chunks kept mapped (and locked) for reuse, in bytes; the newest one is kept even
    // when it is larger.
    std::size_t cache_bytes = 256 * 1024;
  };

  struct Stats {
    std::size_t blocks_in_use = 0;
    std::size_t bytes_in_use = 0;     // usable sizes of the blocks in use
    std::size_t chunks = 0;           // chunks mapped, the cached ones included
    std::size_t cached_chunks = 0;    // empty chunks kept for reuse
    std::size_t large_blocks = 0;     // blocks with a mapping of their own
    std::size_t bytes_mapped = 0;     // chunks and large blocks
    std::size_t bytes_locked = 0;     // the part of bytes_mapped the system agreed to lock
    std::uint64_t mappings_made = 0;  // every mapping taken from the system so far
    std::uint64_t lock_refusals = 0;
  };

  EngineHeap() : EngineHeap(Options{}) {}
  explicit EngineHeap(Options options);
  ~EngineHeap();
  EngineHeap(const EngineHeap&) = delete;
  EngineHeap& operator=(const EngineHeap&) = delete;

  // A block of at least `n` bytes (Roundup(n) usable), aligned to 16 bytes; nullptr when the
  // system has no memory left. A request of 0 bytes gets the smallest block.
  void* Allocate(std::size_t n);
  // Wipes the block and gives it back. nullptr is ignored.
  void Free(void* p);
  // A block of Roundup(n) usable bytes holding the first bytes of `p`; the old block is wiped
  // and freed. `p` itself is returned when its size already is Roundup(n). On failure nullptr
  // is returned and `p` stays as it was.
  void* Reallocate(void* p, std::size_t n);
  // The usable size of a block in use (0 for nullptr).
  std::size_t UsableSize(const void* p) const;
  // The usable size Allocate(n) gives.
  static std::size_t Roundup(std::size_t n);

  // Locks every mapping the system agreed to lock once again. Page locks do not nest, so code
  // that locks and unlocks a block of its own inside a chunk (the cipher does for its key
  // buffers) unlocks the whole pages, other blocks' included; this restores them.
  void Relock();
  // Returns the cached empty chunks to the system.
  void Trim();

  Stats GetStats() const;

 private:
  struct Chunk;

  // The header of the mapping `p` lies in.
  static Chunk* HeaderOf(const void* p);
  Chunk* TakeChunk(int cls) Q7_REQUIRES(mu_);
  Chunk* MapAligned(std::size_t size) Q7_REQUIRES(mu_);
  void Unmap(Chunk* c) Q7_REQUIRES(mu_);
  void Retire(Chunk* c) Q7_REQUIRES(mu_);
  void* AllocateLarge(std::size_t n);
  void FreeLarge(Chunk* c);
  void WarnOnce();

  // Constant after construction.
  const Options options_;

  mutable Mutex mu_;
  // per class: chunks with a free block (doubly linked)
  Chunk* partial_[kClassCount] Q7_GUARDED_BY(mu_) = {};
  Chunk* cache_ Q7_GUARDED_BY(mu_) = nullptr;       // empty chunks kept for reuse
  std::size_t cache_bytes_ Q7_GUARDED_BY(mu_) = 0;  // their size
  Chunk* all_ Q7_GUARDED_BY(mu_) = nullptr;  // every mapping, for Relock, Trim and the destructor
  Stats stats_ Q7_GUARDED_BY(mu_);
  bool warned_ Q7_GUARDED_BY(mu_) = false;
  std::string refusal_ Q7_GUARDED_BY(mu_);  // the first refusal's text, for the one warning
  // Set (under mu_) when the refusal is still to be logged; read without it on every allocation.
  std::atomic<bool> warn_pending_ = false;
};

// Makes the process's EngineHeap the engine's allocator. Runs once per process (later calls
// give the first answer) and must come before the engine is first initialised: Database::Open
// calls it before anything else, so every program takes this path. False, with one warning,
// when the engine was already initialised by someone else; the keyed stores then fall back
// to the cipher's own memory security.
bool InstallEngineHeap();
// The process's heap when it is the engine's allocator, otherwise nullptr (installing it first
// when that was not tried yet).
EngineHeap* InstalledEngineHeap();

}  // namespace q7::db
