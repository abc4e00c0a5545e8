// The engine heap: blocks wiped when freed, held in locked memory, sized by class, and the
// allocator the engine really uses.
#include "lib/db/engine_heap.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/db/sql.h"
#include "lib/logger/logger.h"
#include "platform/testing/temp_host_root.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace q7::db {
namespace {

// Before any test touches the engine, as Database::Open does in every program.
class InstallFirst : public testing::Environment {
  void SetUp() override { ASSERT_TRUE(InstallEngineHeap()); }
};
[[maybe_unused]] testing::Environment* const kInstall =
    testing::AddGlobalTestEnvironment(new InstallFirst);

// Reads a freed block, which address-sanitizer builds poison.
__attribute__((no_sanitize("address"))) bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The process's locked memory in KiB ("VmLck").
long LockedKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmLck:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether locking pages shows in VmLck here: sanitizer runtimes turn mlock into a no-op.
bool LockingShows() {
  auto pages = platform::AllocPages(platform::PageSize());
  if (!pages) return false;
  const long before = LockedKiB();
  const bool shows = platform::LockPages(*pages) && LockedKiB() > before;
  (void)platform::FreePages(*pages);
  return shows;
}

// Block sizes the engine is known to ask for: a small record, a statement's opcode array, a
// page cache buffer (page plus its header), a b-tree balance scratch, the largest class.
constexpr std::size_t kTypicalSizes[] = {24, 700, 4096 + 296, 16 * 1024, EngineHeap::kLargestClass};

TEST(EngineHeap, SizesAlignmentAndDistinctBlocks) {
  EngineHeap heap;
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 4096; ++n) sizes.push_back(n);
  for (std::size_t n = 4097; n < EngineHeap::kLargestClass + 3 * 4096; n += 61) sizes.push_back(n);
  for (std::size_t n :
       {EngineHeap::kLargestClass, EngineHeap::kLargestClass + 1, std::size_t{1} << 20}) {
    sizes.push_back(n);
  }

  std::vector<std::pair<std::uint8_t*, std::size_t>> live;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::size_t usable = EngineHeap::Roundup(n);
    ASSERT_GE(usable, std::max<std::size_t>(n, 1));
    if (n > 128 && n <= EngineHeap::kLargestClass) {
      EXPECT_LE(usable, n + n / 4);  // classes 1.25x apart
    }
    auto* p = static_cast<std::uint8_t*>(heap.Allocate(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.UsableSize(p), usable);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    std::memset(p, static_cast<int>(live.size() % 251) + 1, usable);
    live.emplace_back(p, usable);
  }
  EXPECT_EQ(heap.GetStats().blocks_in_use, live.size());
  // No block overlaps another: each still holds its own pattern.
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto [p, usable] = live[i];
    const std::vector<std::uint8_t> want(usable, static_cast<std::uint8_t>(i % 251 + 1));
    ASSERT_EQ(std::memcmp(p, want.data(), usable), 0) << "block " << i;
  }
  for (auto [p, usable] : live) heap.Free(p);
  const auto stats = heap.GetStats();
  EXPECT_EQ(stats.blocks_in_use, 0u);
  EXPECT_EQ(stats.bytes_in_use, 0u);
  EXPECT_EQ(stats.large_blocks, 0u);
  EXPECT_EQ(stats.chunks, stats.cached_chunks) << "every chunk emptied went back or to the cache";
}

TEST(EngineHeap, FreedAndReallocatedBlocksAreWiped) {
  for (std::size_t n : kTypicalSizes) {
    SCOPED_TRACE(n);
    EngineHeap heap;
    // `keep` holds the chunk, so the freed blocks beside it stay mapped and can be read.
    void* keep = heap.Allocate(n);
    auto* freed = static_cast<std::uint8_t*>(heap.Allocate(n));
    auto* moved = static_cast<std::uint8_t*>(heap.Allocate(n));
    ASSERT_TRUE(keep && freed && moved);
    std::memset(freed, 0xA5, heap.UsableSize(freed));
    for (std::size_t i = 0; i < n; ++i) moved[i] = static_cast<std::uint8_t>(i * 7 + 1);

    heap.Free(freed);
    EXPECT_TRUE(AllZero(freed, EngineHeap::Roundup(n)));

    // To a larger class and back to a smaller one: the content follows, each block left is wiped.
    auto* grown = static_cast<std::uint8_t*>(heap.Reallocate(moved, 2 * n + 100));
    ASSERT_NE(grown, nullptr);
    ASSERT_NE(grown, moved);
    EXPECT_TRUE(AllZero(moved, EngineHeap::Roundup(n)));
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(grown[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    auto* shrunk = static_cast<std::uint8_t*>(heap.Reallocate(grown, n / 2 + 1));
    ASSERT_NE(shrunk, nullptr);
    for (std::size_t i = 0; i <= n / 2; ++i)
      ASSERT_EQ(shrunk[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    // Within the same class the block stays where it is.
    EXPECT_EQ(heap.Reallocate(shrunk, heap.UsableSize(shrunk)), shrunk);
    heap.Free(shrunk);
    heap.Free(keep);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Free blocks are poisoned, so the sanitizer still reports a block used after it was freed.
TEST(EngineHeapDeathTest, UseAfterFreeIsReported) {
  EngineHeap heap;
  void* keep = heap.Allocate(100);
  auto* p = static_cast<volatile char*>(heap.Allocate(100));
  heap.Free(const_cast<char*>(p));
  // The child reports on its standard error, where the death test reads it, rather than in
  // the report folder of a sanitizer run, where any report fails the run.
  EXPECT_DEATH(
      {
        __sanitizer_set_report_path("stderr");
        p[5] = 1;
      },
      "use-after-poison");
  heap.Free(keep);
}
#endif

TEST(EngineHeap, BusySizesComeFromFreeListsWithoutNewMappings) {
  EngineHeap heap;
  // Rounds of the sizes a write is busy with (records, statements, page buffers, balance
  // scratch), each round freeing all it took; then one block of the largest class at a time.
  const std::vector<std::vector<std::size_t>> rounds = {{24, 700, 4096 + 296, 16 * 1024},
                                                        {EngineHeap::kLargestClass}};
  for (const auto& sizes : rounds) {
    auto round = [&] {
      std::vector<void*> blocks;
      for (std::size_t n : sizes) {
        for (int i = 0; i < 4; ++i) blocks.push_back(heap.Allocate(n));
      }
      for (void* p : blocks) heap.Free(p);
    };
    round();
    const auto first = heap.GetStats();
    for (int i = 0; i < 500; ++i) round();
    EXPECT_EQ(heap.GetStats().mappings_made, first.mappings_made)
        << "a chunk emptied by a round must be reused by the next, not mapped again";
  }
  EXPECT_EQ(heap.GetStats().large_blocks, 0u);
  EXPECT_LE(heap.GetStats().bytes_mapped, 256 * 1024 + 4 * EngineHeap::kLargestClass + 4096)
      << "the cache of empty chunks stays bounded";
}

TEST(EngineHeap, ChunksAreLockedWhileMappedAndReleasedWhenEmpty) {
  EngineHeap heap;
  const long before = LockedKiB();
  ASSERT_GE(before, 0);

  void* small = heap.Allocate(100);
  void* large = heap.Allocate(std::size_t{1} << 20);
  ASSERT_TRUE(small && large);
  const auto stats = heap.GetStats();
  if (stats.lock_refusals != 0 || !LockingShows())
    GTEST_SKIP() << "locked memory does not show here";
  EXPECT_EQ(stats.bytes_locked, stats.bytes_mapped);
  EXPECT_GE(LockedKiB() - before, static_cast<long>(stats.bytes_locked / 1024));
  EXPECT_GT(stats.bytes_locked, std::size_t{1} << 20);

  // A large block's mapping goes back at once; the emptied chunk stays in the cache, locked,
  // until it is trimmed.
  heap.Free(small);
  heap.Free(large);
  const auto cached = heap.GetStats();
  EXPECT_EQ(cached.cached_chunks, 1u);
  EXPECT_EQ(cached.bytes_locked, cached.bytes_mapped);
  EXPECT_EQ(LockedKiB() - before, static_cast<long>(cached.bytes_locked / 1024));
  heap.Trim();
  EXPECT_EQ(heap.GetStats().bytes_mapped, 0u);
  EXPECT_EQ(LockedKiB(), before);
}

TEST(EngineHeap, RefusedLockStillServesAndWipesAndIsCounted) {
  platform::testing::TempHostRoot root("engine_heap");
  logger::ResetLogPathAndLogLevel(root.Path() / "service.log", root.Path() / "component.debug");
  EngineHeap::Options options;
  options.lock = [](platform::Pages) -> Status {
    return Error("lock pages: Cannot allocate memory", 12);
  };
  EngineHeap heap(options);
  const long before = LockedKiB();

  void* keep = heap.Allocate(300);
  auto* p = static_cast<std::uint8_t*>(heap.Allocate(300));
  auto* large = static_cast<std::uint8_t*>(heap.Allocate(200'000));
  ASSERT_TRUE(keep && p && large);
  std::memset(p, 0x5A, 300);
  std::memset(large, 0x5A, 200'000);
  heap.Free(p);
  EXPECT_TRUE(AllZero(p, EngineHeap::Roundup(300)));
  heap.Free(large);
  heap.Free(keep);

  const auto stats = heap.GetStats();
  EXPECT_EQ(stats.lock_refusals, 2u);
  EXPECT_EQ(stats.bytes_locked, 0u);
  EXPECT_EQ(LockedKiB(), before);

  std::ifstream log(root.Path() / "service.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::size_t warnings = 0;
  for (auto at = text.find("could not be locked"); at != std::string::npos;
       at = text.find("could not be locked", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << text;
}

TEST(EngineHeap, IsTheEnginesAllocator) {
  EngineHeap* heap = InstalledEngineHeap();
  ASSERT_NE(heap, nullptr);
  const auto before = heap->GetStats();
  const sqlite3_int64 used_before = sqlite3_memory_used();

  void* p = sqlite3_malloc(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap->GetStats().blocks_in_use, before.blocks_in_use + 1);
  EXPECT_EQ(heap->GetStats().bytes_in_use, before.bytes_in_use + EngineHeap::Roundup(1000));
  EXPECT_EQ(sqlite3_msize(p), EngineHeap::Roundup(1000));
  EXPECT_EQ(sqlite3_memory_used() - used_before,
            static_cast<sqlite3_int64>(EngineHeap::Roundup(1000)));

  std::memset(p, 0x77, 1000);
  sqlite3_free(p);
  EXPECT_EQ(heap->GetStats().bytes_in_use, before.bytes_in_use);
}

// The cipher locks and unlocks its key buffers itself, unlocking whole pages of the heap's
// chunks as it goes; after a keyed connection has been used and closed, every chunk is locked.
TEST(EngineHeap, KeyedConnectionLeavesEveryChunkLocked) {
  platform::testing::TempHostRoot root("engine_heap");
  EngineHeap* heap = InstalledEngineHeap();
  ASSERT_NE(heap, nullptr);
  // Locked memory that is not the heap's (the cipher's buffers and anything else).
  auto others = [&] {
    return LockedKiB() - static_cast<long>(heap->GetStats().bytes_locked / 1024);
  };
  // Chunks of the sizes the connection will use exist and stay (two blocks left in use each).
  std::vector<void*> held;
  for (int n = 16; n <= 64 * 1024; n = n * 5 / 4 + 16) {
    held.push_back(sqlite3_malloc(n));
    held.push_back(sqlite3_malloc(n));
  }
  if (heap->GetStats().lock_refusals != 0 || !LockingShows()) {
    GTEST_SKIP() << "locked memory does not show here";
  }
  const long before = others();

  {
    auto db = Database::Open((root.Path() / "keyed.db").string() + "?_key=heap-test-passphrase");
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t(a); INSERT INTO t VALUES (randomblob(5000));"));
    std::string seen;
    ASSERT_TRUE((*db)->Query("PRAGMA cipher_memory_security", {}, [&](Stmt& s) -> Status {
      seen = s.ColumnText(0);
      return {};
    }));
    EXPECT_EQ(seen, "0") << "the cipher's per-allocation locking must stay off";
  }
  EXPECT_EQ(others(), before);
  for (void* p : held) sqlite3_free(p);
}

TEST(EngineHeap, ThreadsAllocateAndFreeThroughTheEngine) {
  EngineHeap* heap = InstalledEngineHeap();
  ASSERT_NE(heap, nullptr);
  const auto before = heap->GetStats().blocks_in_use;
  std::vector<std::jthread> threads;
  std::atomic<int> damaged = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&damaged, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<std::pair<std::uint8_t*, int>> mine;
      const auto mark = static_cast<std::uint8_t>(0x10 + t);
      auto intact = [&](std::uint8_t* p, int n) {
        for (int i = 0; i < n; ++i) {
          if (p[i] != mark) return false;
        }
        return true;
      };
      for (int i = 0; i < 4000; ++i) {
        const int pick = static_cast<int>(rng() % 10);
        if (pick < 5 || mine.empty()) {
          const int n = pick == 0 ? 70'000 + static_cast<int>(rng() % 1000)
                                  : 1 + static_cast<int>(rng() % 20'000);
          auto* p = static_cast<std::uint8_t*>(sqlite3_malloc(n));
          if (p == nullptr) continue;
          std::memset(p, mark, static_cast<std::size_t>(n));
          mine.emplace_back(p, n);
        } else {
          const std::size_t k = rng() % mine.size();
          auto [p, n] = mine[k];
          if (!intact(p, n)) ++damaged;
          if (pick < 8) {
            const int m = 1 + static_cast<int>(rng() % 20'000);
            auto* q = static_cast<std::uint8_t*>(sqlite3_realloc(p, m));
            if (q == nullptr) continue;
            if (m > n) std::memset(q + n, mark, static_cast<std::size_t>(m - n));
            mine[k] = {q, m};
          } else {
            sqlite3_free(p);
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
          }
        }
      }
      for (auto [p, n] : mine) {
        if (!intact(p, n)) ++damaged;
        sqlite3_free(p);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(heap->GetStats().blocks_in_use, before);
}

}  // namespace
}  // namespace q7::db
