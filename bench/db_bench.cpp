// The stores' write path beside raw SQLite in the same run: 10,000 users inserted in one call
// into the encrypted verifier store and into the random store, against the same rows written
// through the bare SQLite interface into a file without a key (the physical limit of the
// engine). The one-off cost of opening an encrypted store (its key derivation) is reported on
// its own, beside opening a plain one. First of all, the engine's memory protection is
// measured over the same keyed insert three ways, in this order: none (the library's default
// allocator), the cipher's own switch (a lock and an unlock per allocation, every freed block
// wiped), and the stores' locked, wiping heap, on which the stores then run as in the agent.
#define SQLITE_HAS_CODEC 1  // declares sqlite3_key
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/crypto/cipher.h"
#include "lib/crypto/protector.h"
#include "lib/db/engine_heap.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config.h"
#include "platform/simulated_host.h"

namespace {

namespace fs = std::filesystem;
using q7::db::RandomDbUserCtx;
using q7::db::UserCtx;

constexpr int kUsers = 10'000;

const fs::path& Dir() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors
  // of objects made before it was registered, this one included.
  static const fs::path& dir = *[] {
    auto* d =
        new fs::path(fs::temp_directory_path() / ("q7_db_bench_" + std::to_string(::getpid())));
    fs::remove_all(*d);
    fs::create_directories(*d);
    static q7::platform::SimulatedHost host(*d);  // nothing of the real machine is touched
    q7::platform::Host::SetDefault(&host);
    std::atexit([] { fs::remove_all(Dir()); });
    return d;
  }();
  return dir;
}

const std::vector<UserCtx>& Users() {
  static const std::vector<UserCtx> users = [] {
    std::vector<UserCtx> v;
    for (int i = 0; i < kUsers; ++i) {
      UserCtx u;
      u.UserID = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
      u.Username = fmt::format("user{}", i);
      u.DisplayName = fmt::format("User Number {}", i);
      u.HashType = "pbkdf2-sha256";
      u.HashMeta = "iterations=100000";
      u.SrpVerifier = std::string(512, 'a' + i % 16);
      u.SrpSalt = std::string(64, '0' + i % 10);
      u.UserStatus = "Active";
      u.UID = i;
      u.GID = i;
      u.Privilege = "user";
      u.Version = 1;
      v.push_back(std::move(u));
    }
    return v;
  }();
  return users;
}

// One r key for the whole run: the benchmark functions are called several times over the
// same files.
void MakeKey(q7::crypto::Protector& p) {
  static const std::vector<std::uint8_t> key = [] {
    std::vector<std::uint8_t> k(96);
    (void)q7::crypto::RandomBytes(k);
    return k;
  }();
  std::vector<std::uint8_t> copy = key;
  (void)p.Set(copy);
}

// The 10,000 verifier rows through the bare engine in one transaction; with `key`, the file is
// keyed first (the cipher's version-4 defaults).
void RawInsert(benchmark::State& state, const fs::path& file, const char* key) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  if (key != nullptr) sqlite3_key(db, key, static_cast<int>(std::strlen(key)));
  sqlite3_exec(
      db,
      "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username "
      "TEXT COLLATE NOCASE NOT NULL UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, "
      "hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, srp_salt TEXT NOT NULL, "
      "user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege "
      "TEXT, version INTEGER);"
      "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table(userid);",
      nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM user_table", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "REPLACE INTO user_table VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st,
                       nullptr);
    for (const auto& u : Users()) {
      const std::string* texts[] = {&u.UserID,   &u.Username,    &u.DisplayName, &u.HashType,
                                    &u.HashMeta, &u.SrpVerifier, &u.SrpSalt,     &u.UserStatus};
      for (int i = 0; i < 8; ++i) {
        sqlite3_bind_text(st, i + 1, texts[i]->data(), static_cast<int>(texts[i]->size()),
                          SQLITE_TRANSIENT);
      }
      sqlite3_bind_int64(st, 9, u.UID);
      sqlite3_bind_int64(st, 10, u.GID);
      sqlite3_bind_text(st, 11, u.TOTPKey.data(), static_cast<int>(u.TOTPKey.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 12, u.Privilege.data(), static_cast<int>(u.Privilege.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 13, u.Version);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("step failed");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// The engine's memory protection over the same keyed insert. First none: the library's
// default allocator (registered first, so the engine starts on it).
void BM_EngineMemory1_None_EncryptedInsert10k(benchmark::State& state) {
  RawInsert(state, Dir() / "memory_none.db", "engine-memory-bench");
}
BENCHMARK(BM_EngineMemory1_None_EncryptedInsert10k)->Unit(benchmark::kMillisecond);

// Then the cipher's switch, on the same default allocator, as the stores ran before they had a
// heap of their own. The switch is process-wide and stays on.
void BM_EngineMemory2_CipherSwitch_EncryptedInsert10k(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "PRAGMA cipher_memory_security = ON;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  RawInsert(state, Dir() / "memory_cipher.db", "engine-memory-bench");
}
BENCHMARK(BM_EngineMemory2_CipherSwitch_EncryptedInsert10k)->Unit(benchmark::kMillisecond);

// Then the stores' heap: every block locked (once per chunk) and wiped when freed. The engine
// is shut down and restarted on it. The cipher adds its switch's locking by wrapping the
// allocator it finds when it first starts, once per process; the heap installed afterwards
// replaces that wrapper, so the switch left on above adds nothing here (as the figure shows).
void BM_EngineMemory3_LockedHeap_EncryptedInsert10k(benchmark::State& state) {
  // Once per process, before anything else asks for the heap: installing it is tried once.
  static const bool installed =
      sqlite3_memory_used() == 0 && sqlite3_shutdown() == SQLITE_OK && q7::db::InstallEngineHeap();
  if (!installed) {
    state.SkipWithError("the engine heap could not be installed");
    return;
  }
  RawInsert(state, Dir() / "memory_heap.db", "engine-memory-bench");
}
BENCHMARK(BM_EngineMemory3_LockedHeap_EncryptedInsert10k)->Unit(benchmark::kMillisecond);

void BM_VerifierInsert10k_Encrypted(benchmark::State& state) {
  q7::crypto::Protector key;
  MakeKey(key);
  q7::db::verifierDb vdb(q7::utils::ProcessSettings());
  if (!vdb.InitWithPath(key, (Dir() / "verifier_bench.db").string())) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)vdb.DeleteAll();
    state.ResumeTiming();
    if (!vdb.Insert(Users())) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_VerifierInsert10k_Encrypted)->Unit(benchmark::kMillisecond);

void BM_RandomInsert10k(benchmark::State& state) {
  std::vector<RandomDbUserCtx> users;
  for (const auto& u : Users()) {
    users.push_back({u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta,
                     q7::db::UserStatus::kActive, 0});
  }
  q7::db::randomDb rdb;
  if (!rdb.InitWithPath((Dir() / "random_bench.db").string())) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    (void)rdb.DeleteAllUsers();
    state.ResumeTiming();
    if (!rdb.InsertUser(users)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_RandomInsert10k)->Unit(benchmark::kMillisecond);

// Reference: the same 10,000 verifier rows through the bare engine, no key, one transaction.
void BM_Reference_RawSqliteInsert10k_NoKey(benchmark::State& state) {
  RawInsert(state, Dir() / "raw_bench.db", nullptr);
}
BENCHMARK(BM_Reference_RawSqliteInsert10k_NoKey)->Unit(benchmark::kMillisecond);

// One-off: opening the encrypted verifier store (key derivation, schema check).
void BM_OpenEncryptedVerifierStore(benchmark::State& state) {
  q7::crypto::Protector key;
  MakeKey(key);
  const std::string path = (Dir() / "open_bench.db").string();
  for (auto _ : state) {
    q7::db::verifierDb vdb(q7::utils::ProcessSettings());
    if (!vdb.InitWithPath(key, path)) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenEncryptedVerifierStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference for the open: a plain store (the random store) opened the same way.
void BM_Reference_OpenPlainStore(benchmark::State& state) {
  const std::string path = (Dir() / "open_plain_bench.db").string();
  for (auto _ : state) {
    q7::db::randomDb rdb;
    if (!rdb.InitWithPath(path)) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_Reference_OpenPlainStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
