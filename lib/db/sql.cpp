#include <sqlcipher/sqlite3.h>

#include "lib/db/sql.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/db/engine_error.h"
#include "lib/db/engine_heap.h"

namespace q7::db {

Error EngineErrno(int system_errno) {
  static Mutex mu;
  static std::map<int, Error> known Q7_GUARDED_BY(mu);  // one identity per number
  MutexLock lk(mu);
  auto it = known.find(system_errno);
  if (it == known.end()) {
    it = known
             .emplace(system_errno,
                      Error(fmt::format("system error number {}", system_errno), system_errno))
             .first;
  }
  return it->second;
}

std::optional<int> EngineSystemErrno(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && e->Is(EngineErrno(e->Code()))) return e->Code();
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kKeyParam = "?_key=";
constexpr int kBusyTimeoutMs = 5000;
// Connections one plain-file handle keeps at most; more users wait for a free one.
constexpr std::size_t kMaxPooled = 8;

Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const Error cause = EngineErrno(db != nullptr ? sqlite3_system_errno(db) : 0);
  if (what.empty()) return Error::Wrap(msg, cause);
  return Error::Wrap(fmt::format("{}: {}", what, msg), cause);
}

const Error& ErrClosed() {
  static const Error err("database is closed");
  return err;
}

// The statements each open connection keeps compiled (Tx::PrepareCached), most recently
// used last. A connection's list is used only by the connection's current borrower; the
// mutex guards the map, which outlives any one handle because Database::Connect moves
// connections between handles.
constexpr std::size_t kCachedPerConnection = 8;

struct CachedStmt {
  std::string sql;
  sqlite3_stmt* st = nullptr;
  bool in_use = false;
};

Mutex g_cache_mu;
std::unordered_map<sqlite3*, std::vector<CachedStmt>>& Caches() Q7_REQUIRES(g_cache_mu) {
  static NoDestructor<std::unordered_map<sqlite3*, std::vector<CachedStmt>>> caches;
  return *caches;
}

// The cached statement for `sql` on `c`, marked in use; nullptr when there is none free.
sqlite3_stmt* TakeCached(sqlite3* c, std::string_view sql) {
  MutexLock lk(g_cache_mu);
  auto it = Caches().find(c);
  if (it == Caches().end()) return nullptr;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].in_use || list[i].sql != sql) continue;
    CachedStmt e = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    e.in_use = true;
    list.push_back(std::move(e));
    return list.back().st;
  }
  return nullptr;
}

// Keeps a newly compiled statement in `c`'s cache, marked in use. False (and nothing kept)
// when the cache is full of statements in use: the caller then owns the statement.
bool KeepCached(sqlite3* c, std::string_view sql, sqlite3_stmt* st) {
  sqlite3_stmt* dropped = nullptr;
  {
    MutexLock lk(g_cache_mu);
    auto& list = Caches()[c];
    if (list.size() >= kCachedPerConnection) {
      auto victim =
          std::find_if(list.begin(), list.end(), [](const CachedStmt& e) { return !e.in_use; });
      if (victim == list.end()) return false;
      dropped = victim->st;
      list.erase(victim);
    }
    list.push_back(CachedStmt{std::string(sql), st, true});
  }
  if (dropped != nullptr) sqlite3_finalize(dropped);
  return true;
}

void ReleaseCached(sqlite3* c, sqlite3_stmt* st) {
  MutexLock lk(g_cache_mu);
  auto it = Caches().find(c);
  if (it == Caches().end()) return;
  for (auto& e : it->second) {
    if (e.st == st) e.in_use = false;
  }
}

// ---- bound_rows: the table-valued function over a RowSource ----

// The pointer type the engine checks when a source is bound (a constant: compared by address).
constexpr const char* kRowSourceType = "q7.db.RowSource";
// The hidden column the function's argument fills.
constexpr int kSourceColumn = RowSource::kColumns;

struct RowsCursor {
  sqlite3_vtab_cursor base;  // first: the engine sees a sqlite3_vtab_cursor*
  RowSource* source = nullptr;
  std::size_t row = 0;
};

int RowsConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  std::string schema = "CREATE TABLE x(";
  for (int i = 0; i < RowSource::kColumns; ++i) schema += fmt::format("c{}, ", i);
  schema += "source HIDDEN)";
  if (int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int RowsDisconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a scan with the source given is possible: bound_rows without its argument has no plan.
int RowsBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kSourceColumn || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->estimatedCost = 1;
    info->estimatedRows = 1000;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int RowsOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = static_cast<RowsCursor*>(sqlite3_malloc(sizeof(RowsCursor)));
  if (cur == nullptr) return SQLITE_NOMEM;
  *cur = RowsCursor{};
  *out = &cur->base;
  return SQLITE_OK;
}

int RowsClose(sqlite3_vtab_cursor* base) {
  sqlite3_free(base);
  return SQLITE_OK;
}

// A parameter bound with anything but BindRows reads as no rows.
int RowsFilter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<RowsCursor*>(base);
  cur->source =
      argc > 0 ? static_cast<RowSource*>(sqlite3_value_pointer(argv[0], kRowSourceType)) : nullptr;
  cur->row = 0;
  if (cur->source != nullptr) cur->source->SetCurrent(0);
  return SQLITE_OK;
}

int RowsNext(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<RowsCursor*>(base);
  ++cur->row;
  if (cur->source != nullptr && cur->row < cur->source->Size()) cur->source->SetCurrent(cur->row);
  return SQLITE_OK;
}

int RowsEof(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<RowsCursor*>(base);
  return cur->source == nullptr || cur->row >= cur->source->Size();
}

int RowsColumn(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  auto* cur = reinterpret_cast<RowsCursor*>(base);
  if (column >= kSourceColumn) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const Cell cell = cur->source->At(cur->row, column);
  if (const auto* n = std::get_if<std::int64_t>(&cell)) {
    sqlite3_result_int64(ctx, *n);
  } else if (const auto* t = std::get_if<std::string_view>(&cell)) {
    static const char kEmpty = 0;
    // In place: the source outlives the run. An empty text stays a text, not NULL.
    sqlite3_result_text64(ctx, t->empty() ? &kEmpty : t->data(), t->size(), SQLITE_STATIC,
                          SQLITE_UTF8);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int RowsRowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<RowsCursor*>(base)->row);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): usable as a table-valued function, never stored in a schema.
sqlite3_module MakeRowsModule() {
  sqlite3_module m{};
  m.xConnect = RowsConnect;
  m.xBestIndex = RowsBestIndex;
  m.xDisconnect = RowsDisconnect;
  m.xOpen = RowsOpen;
  m.xClose = RowsClose;
  m.xFilter = RowsFilter;
  m.xNext = RowsNext;
  m.xEof = RowsEof;
  m.xColumn = RowsColumn;
  m.xRowid = RowsRowid;
  return m;
}

const sqlite3_module kRowsModule = MakeRowsModule();

// The cipher locks and unlocks its own key buffers, and page locks do not nest: its unlock of
// a buffer inside one of the engine heap's chunks unlocks whole pages that other blocks still
// use. It does so when a connection's key is first derived and when a keyed connection closes;
// both are followed by this. A few system calls, once per keyed connection.
void RelockEngineHeap() {
  if (EngineHeap* heap = InstalledEngineHeap()) heap->Relock();
}

void CloseConnection(sqlite3* db, bool keyed) {
  if (db == nullptr) return;
  {
    MutexLock lk(g_cache_mu);
    Caches().erase(db);
  }
  // Every statement left on a connection that is closing is a cached one (owned statements
  // live inside a lease): finalize them so the connection really closes.
  while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (keyed) RelockEngineHeap();
}

}  // namespace

struct Database::Impl {
  // Constant after construction.
  std::string path;
  bool can_open_more = false;  // a plain file: new connections may be opened on demand
  bool keyed = false;          // the connection is keyed (then it is the handle's only one)
  std::size_t max_conns = 1;

  // Set while the keyed connection's key may not have been derived yet: the first borrower
  // to give it back relocks the engine heap.
  std::atomic<bool> relock_pending = false;

  Mutex mu;
  std::condition_variable cv;
  std::vector<sqlite3*> idle Q7_GUARDED_BY(mu);
  std::size_t alive Q7_GUARDED_BY(mu) = 0;  // idle plus borrowed
  bool closed Q7_GUARDED_BY(mu) = false;

  ~Impl() {
    for (sqlite3* c : idle) CloseConnection(c, keyed);
  }

  Result<sqlite3*> OpenConnection(std::string_view key) const {
    sqlite3* c = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &c,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(c, rc, "");
      CloseConnection(c, false);
      return err;
    }
    if (!key.empty()) {
      // The cipher's own diagnostics would go to standard error; failures reach the caller
      // as error values instead.
      (void)sqlite3_exec(c, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr);
      // The engine's memory is locked and wiped by the engine heap. Only when the engine was
      // started before the heap could be installed does the cipher's memory security stand
      // in (a process-wide switch that locks and unlocks every block, turned on before the
      // first key; a library without it ignores the statement). Never both: the switch would
      // bring its system calls back on top of the heap.
      if (!InstallEngineHeap()) {
        (void)sqlite3_exec(c, "PRAGMA cipher_memory_security = ON;", nullptr, nullptr, nullptr);
      }
      rc = sqlite3_key(c, key.data(), static_cast<int>(key.size()));
      if (rc != SQLITE_OK) {
        Error err = SqliteError(c, rc, "key");
        CloseConnection(c, true);
        return err;
      }
    }
    sqlite3_busy_timeout(c, kBusyTimeoutMs);
    sqlite3_extended_result_codes(c, 1);
    rc = sqlite3_create_module_v2(c, std::string(kRowsFunction).c_str(), &kRowsModule, nullptr,
                                  nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(c, rc, "register bound_rows");
      CloseConnection(c, !key.empty());
      return err;
    }
    return c;
  }

  // Gives a borrowed connection back (or closes it when the handle was closed).
  void Return(sqlite3* c) {
    if (keyed && relock_pending.exchange(false)) RelockEngineHeap();
    MutexLock lk(mu);
    if (closed) {
      --alive;
      lk.unlock();
      CloseConnection(c, keyed);
    } else {
      idle.push_back(c);
      lk.unlock();
    }
    cv.notify_one();
  }
};

// Exclusive use of one connection until destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Database::Impl> impl, sqlite3* c) : impl_(std::move(impl)), c_(c) {}
  ~Lease() { impl_->Return(c_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3* Get() const { return c_; }

 private:
  std::shared_ptr<Database::Impl> impl_;
  sqlite3* c_;
};

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), st_(std::exchange(o.st_, nullptr)), sql_(std::move(o.sql_)), cached_(o.cached_) {}

Stmt::~Stmt() {
  if (st_ == nullptr) return;
  if (!cached_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  ReleaseCached(db_, st_);
}

Error Stmt::Fail(int rc, std::string_view what) const { return SqliteError(db_, rc, what); }

Status Stmt::BindText(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(rc, "bind");
  return {};
}

Status Stmt::BindBlob(int i, std::span<const std::uint8_t> v) {
  static const std::uint8_t kEmpty = 0;
  const void* p = v.empty() ? &kEmpty : v.data();  // an empty BLOB, not NULL
  int rc = sqlite3_bind_blob64(st_, i, p, v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(rc, "bind");
  return {};
}

Status Stmt::BindInt64(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) return Fail(rc, "bind");
  return {};
}

Status Stmt::BindNull(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) return Fail(rc, "bind");
  return {};
}

Status Stmt::BindRows(int i, RowSource& rows) {
  int rc = sqlite3_bind_pointer(st_, i, &rows, kRowSourceType, nullptr);
  if (rc != SQLITE_OK) return Fail(rc, "bind");
  return {};
}

Status Stmt::Exec() {
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = Fail(rc, "");
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return err;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(rc, "");
}

Status Stmt::Reset() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return Fail(rc, "reset");
  return {};
}

bool Stmt::ColumnIsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

std::string Stmt::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Bytes Stmt::ColumnBlob(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (p == nullptr || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

std::int64_t Stmt::ColumnInt64(int i) const { return sqlite3_column_int64(st_, i); }

namespace {

// `sql` compiled on `c`, from or into the connection's statement cache; true when the statement
// is borrowed from the cache (false: the cache is full of statements in use and the caller owns
// this one).
Result<std::pair<sqlite3_stmt*, bool>> PrepareOnCache(sqlite3* c, std::string_view sql) {
  if (sqlite3_stmt* st = TakeCached(c, sql)) return std::pair{st, true};
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(c, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return SqliteError(c, rc, "");
  if (st == nullptr) return Error("empty statement");
  return std::pair{st, KeepCached(c, sql, st)};
}

// Applies `bind`, then calls `row` for each result row; the first failure ends the walk.
Status BindAndWalk(Stmt& st, const std::function<Status(Stmt&)>& bind,
                   const std::function<Status(Stmt&)>& row) {
  if (bind) {
    if (auto b = bind(st); !b) return b;
  }
  for (;;) {
    auto more = st.Step();
    if (!more) return more.error();
    if (!*more) return {};
    if (auto r = row(st); !r) return r;
  }
}

}  // namespace

// ---- Tx ----

Tx::Tx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}

Tx::Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(std::exchange(o.done_, true)) {}

Tx::~Tx() {
  if (lease_ && !done_) (void)Rollback();
}

namespace {

Status ExecOn(sqlite3* c, std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(c, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  return {};
}

}  // namespace

Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!lease_ || done_) return Error("transaction already committed or rolled back");
  sqlite3_stmt* st = nullptr;
  int rc =
      sqlite3_prepare_v2(lease_->Get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return SqliteError(lease_->Get(), rc, "");
  if (st == nullptr) return Error("empty statement");
  return Stmt(lease_->Get(), st, std::string(sql));
}

Result<Stmt> Tx::PrepareCached(std::string_view sql) {
  if (!lease_ || done_) return Error("transaction already committed or rolled back");
  sqlite3* c = lease_->Get();
  auto st = PrepareOnCache(c, sql);
  if (!st) return st.error();
  return Stmt(c, st->first, std::string(sql), st->second);
}

Status Tx::Exec(std::string_view sql) {
  if (!lease_ || done_) return Error("transaction already committed or rolled back");
  return ExecOn(lease_->Get(), sql);
}

Status Tx::Commit() {
  if (!lease_ || done_) return Error("transaction already committed or rolled back");
  Status st = ExecOn(lease_->Get(), "COMMIT");
  if (st) done_ = true;
  return st;
}

Status Tx::Rollback() {
  if (!lease_ || done_) return Error("transaction already committed or rolled back");
  done_ = true;
  if (sqlite3_get_autocommit(lease_->Get()) != 0) return {};  // the engine already rolled back
  return ExecOn(lease_->Get(), "ROLLBACK");
}

// ---- Database ----

Database::Database(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() { Close(); }

Result<std::shared_ptr<Database>> Database::Open(std::string_view connection_text) {
  // Before the engine's first use in this process, so its memory comes from the heap.
  (void)InstallEngineHeap();
  std::string_view path = connection_text;
  std::string_view key;
  if (auto pos = connection_text.find(kKeyParam); pos != std::string_view::npos) {
    path = connection_text.substr(0, pos);
    key = connection_text.substr(pos + kKeyParam.size());
    if (key.empty()) return Error("empty _key parameter");
  }
  auto impl = std::make_shared<Impl>();
  impl->path = std::string(path);
  const bool memory = path.find(":memory:") != std::string_view::npos;
  impl->can_open_more = key.empty() && !memory;
  impl->keyed = !key.empty();
  impl->relock_pending = impl->keyed;
  impl->max_conns = impl->can_open_more ? kMaxPooled : 1;
  auto first = impl->OpenConnection(key);
  if (!first) return first.error();
  {
    MutexLock lk(impl->mu);
    impl->idle.push_back(*first);
    impl->alive = 1;
  }
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

const std::string& Database::Path() const { return impl_->path; }

Result<std::unique_ptr<Lease>> Database::Borrow() {
  MutexLock lk(impl_->mu);
  for (;;) {
    if (impl_->closed) return ErrClosed();
    if (!impl_->idle.empty()) {
      sqlite3* c = impl_->idle.back();
      impl_->idle.pop_back();
      return std::make_unique<Lease>(impl_, c);
    }
    if (impl_->can_open_more && impl_->alive < impl_->max_conns) {
      ++impl_->alive;
      lk.unlock();
      auto c = impl_->OpenConnection({});
      if (!c) {
        lk.lock();
        --impl_->alive;
        impl_->cv.notify_one();
        return c.error();
      }
      return std::make_unique<Lease>(impl_, *c);
    }
    if (impl_->alive == 0) return Error("no connection left in this database handle");
    lk.Wait(impl_->cv);
  }
}

Result<std::shared_ptr<Database>> Database::Connect() {
  MutexLock lk(impl_->mu);
  for (;;) {
    if (impl_->closed) return ErrClosed();
    if (!impl_->idle.empty()) break;
    if (impl_->can_open_more && impl_->alive < impl_->max_conns) break;
    if (impl_->alive == 0) return Error("no connection left in this database handle");
    lk.Wait(impl_->cv);
  }
  sqlite3* c = nullptr;
  if (!impl_->idle.empty()) {
    c = impl_->idle.back();
    impl_->idle.pop_back();
    --impl_->alive;
    lk.unlock();
  } else {
    lk.unlock();
    auto opened = impl_->OpenConnection({});
    if (!opened) return opened.error();
    c = *opened;
  }
  auto impl = std::make_shared<Impl>();
  impl->path = impl_->path;
  impl->keyed = impl_->keyed;
  impl->relock_pending = impl_->relock_pending.exchange(false);
  impl->can_open_more = false;
  impl->max_conns = 1;
  {
    MutexLock fresh(impl->mu);
    impl->idle.push_back(c);
    impl->alive = 1;
  }
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Result<Tx> Database::Begin() {
  auto lease = Borrow();
  if (!lease) return lease.error();
  if (auto st = ExecOn((*lease)->Get(), "BEGIN IMMEDIATE"); !st) return st.error();
  return Tx(std::move(*lease));
}

Status Database::Exec(std::string_view sql) {
  auto lease = Borrow();
  if (!lease) return lease.error();
  return ExecOn((*lease)->Get(), sql);
}

Status Database::Query(std::string_view sql, const std::function<Status(Stmt&)>& bind,
                       const std::function<Status(Stmt&)>& row) {
  auto lease = Borrow();
  if (!lease) return lease.error();
  sqlite3* c = (*lease)->Get();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return SqliteError(c, rc, "");
  if (raw == nullptr) return Error("empty statement");
  Stmt st(c, raw, std::string(sql));
  return BindAndWalk(st, bind, row);
}

Status Database::QueryCached(std::string_view sql, const std::function<Status(Stmt&)>& bind,
                             const std::function<Status(Stmt&)>& row) {
  auto lease = Borrow();
  if (!lease) return lease.error();
  sqlite3* c = (*lease)->Get();
  auto prepared = PrepareOnCache(c, sql);
  if (!prepared) return prepared.error();
  // Declared after the lease: the statement goes back to the cache (reset, bindings cleared)
  // before its connection goes back to the pool.
  Stmt st(c, prepared->first, std::string(sql), prepared->second);
  return BindAndWalk(st, bind, row);
}

void Database::Close() {
  std::vector<sqlite3*> idle;
  {
    MutexLock lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    idle.swap(impl_->idle);
    impl_->alive -= idle.size();
  }
  impl_->cv.notify_all();
  for (sqlite3* c : idle) CloseConnection(c, impl_->keyed);
}

bool Database::Closed() const {
  MutexLock lk(impl_->mu);
  return impl_->closed;
}

}  // namespace q7::db
