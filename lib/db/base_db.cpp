/*
 * Holds a store's open handles behind a mutex and runs its writes in transactions. An operation
 * copies the handles with Snapshot, Target picks the one to run on or fails, and TxExec begins,
 * runs the work, then commits or rolls back. The batch helpers differ in the work they hand to
 * TxExec, while ExecRowsIn joins a transaction its caller already runs. Until SetHandles has
 * supplied a handle, operations fail as uninitialised.
 */
#include "lib/db/base_db.h"

#include <algorithm>

#include "lib/db/log.h"

namespace q7::db {

Error NotInitialized(std::string_view path) {
  return Errorf("DB '{}' hasn't been initialized", path);
}

std::unique_ptr<baseDb> NewBaseDb(std::shared_ptr<Database> db) {
  auto b = std::make_unique<baseDb>();
  baseDb::Handles h;
  // The path must be read before the handle is moved away below. A null handle gives a store with
  // an empty path, whose operations fail.
  h.path = db ? db->Path() : std::string();
  h.db = std::move(db);
  b->SetHandles(std::move(h));
  return b;
}

baseDb::Handles baseDb::Snapshot() const {
  MutexLock lk(mu_);
  return Handles{db_, conn_, path_, use_conn_};
}

void baseDb::SetHandles(Handles h) {
  MutexLock lk(mu_);
  db_ = std::move(h.db);
  conn_ = std::move(h.conn);
  path_ = std::move(h.path);
  use_conn_ = h.use_conn;
}

// The pointers are moved out under the lock and closed after its release, so a slow close does not
// hold up Snapshot or Path. path_ and use_conn_ stay, so later failures still name the file. A
// second call finds both pointers null and does nothing.
void baseDb::CloseHandles() {
  std::shared_ptr<Database> db, conn;
  {
    MutexLock lk(mu_);
    db = std::move(db_);
    conn = std::move(conn_);
    db_.reset();
    conn_.reset();
  }
  if (conn) conn->Close();
  if (db) db->Close();
}

std::string baseDb::Path() const {
  MutexLock lk(mu_);
  return path_;
}

bool baseDb::Initialized() const {
  MutexLock lk(mu_);
  return db_ != nullptr && (!use_conn_ || conn_ != nullptr);
}

Result<std::shared_ptr<Database>> baseDb::Target() const {
  Handles h = Snapshot();
  // db is required even when conn is the one used, the same test as Initialized. A missing conn
  // fails here instead of falling back to db.
  if (!h.db || (h.use_conn && !h.conn)) return NotInitialized(h.path);
  return h.use_conn ? h.conn : h.db;
}

Result<Tx> baseDb::begin() {
  auto target = Target();
  if (!target) return target.error();
  return (*target)->Begin();
}

Status baseDb::TxExec(const Work& work) {
  auto target = Target();
  if (!target) return target.error();
  auto tx = (*target)->Begin();
  if (!tx) return Wrapf(tx.error(), "begin transaction: {}", tx.error());
  if (auto st = work(*tx); !st) {
    // A failed rollback is only logged, so the caller still gets the error that caused it.
    if (auto rb = tx->Rollback(); !rb) LOG_ERROR(Log(), "rollback ({})", rb.error());
    return st;
  }
  if (auto st = tx->Commit(); !st) {
    if (auto rb = tx->Rollback(); !rb) LOG_ERROR(Log(), "rollback ({})", rb.error());
    return Wrapf(st.error(), "commit: {}", st.error());
  }
  return {};
}

Status baseDb::ExecSqlWithArgsAt(std::size_t n, std::string_view sql,
                                 const std::function<Status(Stmt&, std::size_t)>& fill,
                                 const std::function<std::string(std::size_t)>& describe) {
  return TxExec([&](Tx& tx) -> Status {
    auto st = tx.Prepare(sql);
    if (!st) return Wrapf(st.error(), "failed to prepare statement: '{}': {}", sql, st.error());
    for (std::size_t i = 0; i < n; ++i) {
      // fill has to execute the statement as well as bind it, since nothing here calls Exec.
      if (auto r = fill(*st, i); !r) {
        return Wrapf(r.error(), "fill statement failed, sql: '{}', entry: {}: {}", sql, describe(i),
                     r.error());
      }
    }
    return {};
  });
}

Status baseDb::ExecRowsAt(std::size_t n, std::string_view sql, const RowSource::CellFn& cell,
                          const std::function<std::string(std::size_t)>& describe) {
  return TxExec([&](Tx& tx) { return ExecRowsIn(tx, n, sql, cell, describe); });
}

Status baseDb::ExecRowsIn(Tx& tx, std::size_t n, std::string_view sql,
                          const RowSource::CellFn& cell,
                          const std::function<std::string(std::size_t)>& describe) {
  if (n == 0) return {};
  auto st = tx.PrepareCached(sql);
  if (!st) return Wrapf(st.error(), "failed to prepare statement: '{}': {}", sql, st.error());
  RowSource rows(n, cell);
  Status r = st->BindRows(1, rows);
  // One Exec covers all n rows; on failure rows.Current() gives the entry to name.
  if (r) r = st->Exec();
  if (!r) {
    return Wrapf(r.error(), "fill statement failed, sql: '{}', entry: {}: {}", sql,
                 describe(rows.Current()), r.error());
  }
  return {};
}

Status baseDb::ExecSqls(std::span<const std::string> sqls) {
  return TxExec([&](Tx& tx) -> Status {
    for (const std::string& sql : sqls) {
      // Each text is prepared only after the earlier ones ran, so it may use a table they created.
      auto st = tx.Prepare(sql);
      if (!st) return Wrapf(st.error(), "failed to prepare statement: '{}' ({})", sql, st.error());
      if (auto r = st->Exec(); !r) {
        return Wrapf(r.error(), "failed to execute statement ({}), sql: '{}'", r.error(), sql);
      }
    }
    return {};
  });
}

}  // namespace q7::db
