// Applying the directory's answer about 10,000 users (20 of them with local accounts) to the
// verifier store, the random-key store and the host's account store, first as new users and
// then unchanged, beside the physical limit measured in the same run: the same rows written
// through the bare SQLite interface into two tables of one plain file in one transaction.
//
// The stores' engine allocates from a heap of its own, locked into memory, that wipes every
// block it frees; it is installed before the engine is first initialised. So the plain
// reference runs first, on the library's default allocator, before any store is opened; the
// same reference is measured again on the stores' heap, to show what the engine itself pays
// for it. Ratios are taken against the first.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/activity/activity.h"
#include "lib/base/no_destructor.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/engine_heap.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/user.h"
#include "lib/logger/logger.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/protocol.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "platform/accounts.h"
#include "platform/simulated_host.h"

namespace {

namespace fs = std::filesystem;
using q7::protocol::UserInfo;

constexpr int kUsers = 10'000;
constexpr int kLocal = 20;
// Each figure is the median of this many runs: one run of a few hundred milliseconds swings
// with the load of a shared machine (and the first also compiles the stores' statements).
constexpr int kRepetitions = 5;

const fs::path& Dir() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors
  // of objects made before it was registered, this one included.
  static const fs::path& dir = *[] {
    auto* d =
        new fs::path(fs::temp_directory_path() / ("q7_sync_bench_" + std::to_string(::getpid())));
    fs::remove_all(*d);
    fs::create_directories(*d);
    static q7::platform::SimulatedHost host(*d);  // nothing of the real machine is touched
    q7::platform::Host::SetDefault(&host);
    std::atexit([] { fs::remove_all(Dir()); });
    return d;
  }();
  return dir;
}

std::vector<UserInfo> Users() {
  std::vector<UserInfo> v;
  for (int i = 0; i < kUsers; ++i) {
    UserInfo u;
    u.UserID = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    u.Username = fmt::format("user{}", i);
    u.DisplayName = fmt::format("User Number {}", i);
    u.HashType = "pbkdf2-sha256";
    u.HashMeta = "iterations=100000";
    u.SrpVerifier = std::string(512, static_cast<char>('a' + i % 16));
    u.SrpSalt = std::string(32, static_cast<char>('0' + i % 10));
    u.UserStatus = "Active";
    u.Privilege = "general";
    u.Version = 1;
    v.push_back(std::move(u));
  }
  return v;
}

// The answer's JSON text, the stores open in the data folder, the local accounts made.
const std::string& Setup() {
  static const std::string answer = [] {
    const fs::path& root = Dir();
    auto data = q7::utils::GetDataFolder();
    fs::create_directories(*data / "data");
    if (const char* levels = std::getenv("Q7_SYNC_BENCH_LEVELS"))
      std::ofstream(root / "component.debug") << levels;
    q7::logger::ResetLogPathAndLogLevel(root / "service.log", root / "component.debug");
    // The plain reference may have initialised the engine on its default allocator; its
    // connection is closed, so the engine can be shut down and the first store opened below
    // installs the stores' heap, as in the agent.
    if (sqlite3_memory_used() != 0 || sqlite3_shutdown() != SQLITE_OK) std::abort();
    static q7::crypto::Protector key;
    std::vector<std::uint8_t> k(32);
    (void)q7::crypto::RandomBytes(k);
    (void)key.Set(k);
    if (!q7::db::VerifierDb()->InitWithPath(key, (*data / "data" / "verifier.db").string()) ||
        !q7::db::RandomDb().InitWithPath((*data / "random.db").string()) ||
        !q7::db::ActivityDb().InitWithPath((*data / "activity.db").string()) ||
        q7::db::InstalledEngineHeap() == nullptr) {
      std::abort();
    }
    for (int i = 0; i < kLocal; ++i) {
      q7::platform::NewUser u;
      u.name = fmt::format("user{}", i * (kUsers / kLocal));
      (void)q7::platform::LocalAccounts().AddUser(u, "");
    }
    q7::protocol::UserInfos infos;
    infos.Users = Users();
    infos.IDType = "ID";
    return q7::protocol::Encode(infos).value();
  }();
  return answer;
}

// The activity log on this program's activity store.
q7::activity::Recorder& Activity() {
  static q7::activity::Recorder recorder(q7::db::ActivityDb(), q7::utils::ProcessSettings(),
                                         "bench-host");
  return recorder;
}

// The login questions the "user" answer releases, on this program's conversation and flags.
q7::login_manager::ILoginManager& Logins() {
  static q7::NoDestructor<std::unique_ptr<q7::login_manager::ILoginManager>> logins(
      q7::login_manager::NewLoginManager(q7::websocket::Conversation(), q7::utils::Flags()));
  return **logins;
}

// The "user" answer's handler on this program's stores and accounts, as the service makes it.
q7::handler::User Handler() {
  return q7::handler::User({.random = q7::db::RandomDb(),
                            .verifier = [] { return q7::db::VerifierDb(); },
                            .users = q7::user::Instance(),
                            .sync_lock = q7::user::SyncCritical(),
                            .db_lock = q7::db::DBCritical(),
                            .logins = Logins(),
                            .conversation = q7::websocket::Conversation(),
                            .flags = q7::utils::Flags(),
                            .activity = Activity(),
                            .stopping = [] { return false; }});
}

void ClearStores() {
  (void)q7::db::VerifierDb()->DeleteAll();
  (void)q7::db::RandomDb().DeleteAllUsers();
}

// Reference: the same rows through the bare engine, no key, two tables, one transaction.
void RawInsertTwoTables(benchmark::State& state) {
  const std::vector<UserInfo> users = Users();
  const fs::path file = Dir() / "raw_bench.db";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(
      db,
      "CREATE TABLE IF NOT EXISTS user_table (userid TEXT NOT NULL PRIMARY KEY, username "
      "TEXT COLLATE NOCASE NOT NULL UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, "
      "hash_type TEXT, hash_meta TEXT, srp_verifier TEXT NOT NULL, srp_salt TEXT NOT NULL, "
      "user_status TEXT NOT NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege "
      "TEXT, version INTEGER);"
      "CREATE TABLE IF NOT EXISTS user (userid TEXT NOT NULL PRIMARY KEY, username TEXT "
      "COLLATE NOCASE NOT NULL UNIQUE, fullname TEXT, pw_dirty INTEGER, hash_type TEXT, "
      "hash_meta TEXT, status INTEGER, last_login INTEGER);",
      nullptr, nullptr, nullptr);
  auto text = [](sqlite3_stmt* st, int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  };
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM user_table; DELETE FROM user;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* v = nullptr;
    sqlite3_stmt* r = nullptr;
    sqlite3_prepare_v2(db, "REPLACE INTO user_table VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &v,
                       nullptr);
    sqlite3_prepare_v2(db, "REPLACE INTO user VALUES (?,?,?,?,?,?,?,?)", -1, &r, nullptr);
    for (const auto& u : users) {
      const std::string* texts[] = {&u.UserID,   &u.Username,    &u.DisplayName, &u.HashType,
                                    &u.HashMeta, &u.SrpVerifier, &u.SrpSalt,     &u.UserStatus};
      for (int i = 0; i < 8; ++i) text(v, i + 1, *texts[i]);
      sqlite3_bind_int64(v, 9, u.UID);
      sqlite3_bind_int64(v, 10, u.GID);
      text(v, 11, u.TOTPKey);
      text(v, 12, u.Privilege);
      sqlite3_bind_int64(v, 13, u.Version);
      if (sqlite3_step(v) != SQLITE_DONE) state.SkipWithError("step failed");
      sqlite3_reset(v);
      text(r, 1, u.UserID);
      text(r, 2, u.Username);
      text(r, 3, u.DisplayName);
      sqlite3_bind_int64(r, 4, 1);
      text(r, 5, u.HashType);
      text(r, 6, u.HashMeta);
      sqlite3_bind_int64(r, 7, 2);
      sqlite3_bind_int64(r, 8, 0);
      if (sqlite3_step(r) != SQLITE_DONE) state.SkipWithError("step failed");
      sqlite3_reset(r);
    }
    sqlite3_finalize(v);
    sqlite3_finalize(r);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kUsers);
}

// Registered first: runs on the library's default allocator, before any store is opened.
void BM_Reference_RawSqliteInsertTwoTables10k(benchmark::State& state) {
  if (q7::db::VerifierDb()->Initialized()) {
    state.SkipWithError("a store is already open: the reference would not be plain");
    return;
  }
  RawInsertTwoTables(state);
}
BENCHMARK(BM_Reference_RawSqliteInsertTwoTables10k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_ApplyUserAnswer10k_New(benchmark::State& state) {
  const std::string& answer = Setup();
  for (auto _ : state) {
    state.PauseTiming();
    ClearStores();
    state.ResumeTiming();
    Handler().Handle(answer);
  }
  std::vector<q7::db::UserCtx> stored;
  (void)q7::db::VerifierDb()->ListUsers(stored);
  if (stored.size() != kUsers) state.SkipWithError("not every user was stored");
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ApplyUserAnswer10k_New)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_ApplyUserAnswer10k_Unchanged(benchmark::State& state) {
  const std::string& answer = Setup();
  ClearStores();
  Handler().Handle(answer);
  for (auto _ : state) Handler().Handle(answer);
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ApplyUserAnswer10k_Unchanged)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The stores' share alone: the same answer with names no local account bears.
void BM_ApplyUserAnswer10k_New_NoLocalAccounts(benchmark::State& state) {
  (void)Setup();
  q7::protocol::UserInfos infos;
  infos.Users = Users();
  for (auto& u : infos.Users) u.Username = "remote-" + u.Username;
  infos.IDType = "ID";
  const std::string answer = q7::protocol::Encode(infos).value();
  for (auto _ : state) {
    state.PauseTiming();
    ClearStores();
    state.ResumeTiming();
    Handler().Handle(answer);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_ApplyUserAnswer10k_New_NoLocalAccounts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The same reference once the stores are open, on their locked, wiping heap: the engine's own
// share of that heap.
void BM_Reference_RawSqliteInsertTwoTables10k_EngineHeap(benchmark::State& state) {
  (void)Setup();
  RawInsertTwoTables(state);
}
BENCHMARK(BM_Reference_RawSqliteInsertTwoTables10k_EngineHeap)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
