// baseDb: what the three stores share: the open handle, an optional dedicated connection, the
// file path for messages, and the transaction helpers every write goes through (commit on
// success, whole rollback on the first failure). The handle pointers are guarded by a mutex so
// that a store may be closed while other threads call it: they then fail cleanly.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/db/sql.h"

namespace q7::db {

class baseDb {
 public:
  baseDb() = default;
  virtual ~baseDb() = default;
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;

  using Work = std::function<Status(Tx&)>;

  // Runs `work` in one transaction. Errors: "DB '<path>' hasn't been initialized",
  // "begin transaction: ...", the work's own failure, "commit: ...".
  Status TxExec(const Work& work);

  // Prepares `sql` once and calls `fill` for every entry in order, in one transaction; the
  // first failure rolls the whole list back. `describe` names an entry in the error text
  // (default: its position); it must not reveal secrets.
  template <class T>
  Status ExecSqlWithArgs(std::span<const T> entries, std::string_view sql,
                         const std::function<Status(Stmt&, const T&)>& fill,
                         const std::function<std::string(const T&)>& describe = {}) {
    return ExecSqlWithArgsAt(
        entries.size(), sql, [&](Stmt& st, std::size_t i) { return fill(st, entries[i]); },
        [&](std::size_t i) { return describe ? describe(entries[i]) : fmt::format("#{}", i); });
  }

  // Writes every entry in one transaction with one run of `sql`, which reads the entries as
  // the rows of "bound_rows(?1)" (RowSource): `cell(entry, column)` gives the value of column
  // cN, texts read in place (the entries outlive the run). Entries are written in order, as
  // one statement per entry would write them, provided `sql` does not read the table it
  // writes. The first failure rolls the whole list back; its message names the entry being
  // written with `describe`.
  template <class T>
  Status ExecRows(std::span<const T> entries, std::string_view sql,
                  const std::function<Cell(const T&, int column)>& cell,
                  const std::function<std::string(const T&)>& describe) {
    return ExecRowsAt(
        entries.size(), sql, [&](std::size_t i, int column) { return cell(entries[i], column); },
        [&](std::size_t i) { return describe(entries[i]); });
  }

  // Prepares and executes each text in order, in one transaction.
  Status ExecSqls(std::span<const std::string> sqls);

  // The file path used in messages (never a connection text carrying a key).
  std::string Path() const;
  bool Initialized() const;

  // A store over an already open handle (used by the migrations).
  friend std::unique_ptr<baseDb> NewBaseDb(std::shared_ptr<Database> db);

 protected:
  // A consistent copy of the handle fields, taken under the mutex.
  struct Handles {
    std::shared_ptr<Database> db;
    std::shared_ptr<Database> conn;
    std::string path;
    bool use_conn = false;
  };
  Handles Snapshot() const;
  void SetHandles(Handles h);
  // Closes the connection and the handle (each if present) and forgets them.
  void CloseHandles();

  // The database every operation runs on: `conn` when useConn is set, otherwise `db`;
  // "DB '<path>' hasn't been initialized" when it is missing.
  Result<std::shared_ptr<Database>> Target() const;
  Result<Tx> begin();

  Status ExecRowsAt(std::size_t n, std::string_view sql, const RowSource::CellFn& cell,
                    const std::function<std::string(std::size_t)>& describe);
  // The same inside a transaction the caller runs (with other writes that must land with it).
  static Status ExecRowsIn(Tx& tx, std::size_t n, std::string_view sql,
                           const RowSource::CellFn& cell,
                           const std::function<std::string(std::size_t)>& describe);

  Status ExecSqlWithArgsAt(std::size_t n, std::string_view sql,
                           const std::function<Status(Stmt&, std::size_t)>& fill,
                           const std::function<std::string(std::size_t)>& describe);

 private:
  mutable Mutex mu_;
  std::shared_ptr<Database> db_ Q7_GUARDED_BY(mu_);
  std::shared_ptr<Database> conn_ Q7_GUARDED_BY(mu_);
  std::string path_ Q7_GUARDED_BY(mu_);
  bool use_conn_ Q7_GUARDED_BY(mu_) = false;
};

std::unique_ptr<baseDb> NewBaseDb(std::shared_ptr<Database> db);

// The message of the uninitialised-store failure.
Error NotInitialized(std::string_view path);

}  // namespace q7::db
