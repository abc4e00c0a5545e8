// A small owning layer over the SQLite interface of SQLCipher. `Database` is either a handle
// (a pool of connections to one file, opened on demand) or one dedicated connection taken
// from a handle; both hand a connection to one user at a time, so a transaction never sees
// another thread's statements. `Tx` and `Stmt` are single-thread objects that live inside one
// borrowed connection. Every Database method is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace q7::db {

class Lease;

// One value handed to a statement through a RowSource: NULL, an integer or a text.
using Cell = std::variant<std::monostate, std::int64_t, std::string_view>;

// The table-valued function every connection offers for RowSource: a statement names it with
// one parameter, "... SELECT c0, c1 FROM bound_rows(?)", and reads the source bound to that
// parameter as rows with the columns c0 to c15.
inline constexpr std::string_view kRowsFunction = "bound_rows";

// Rows handed to one statement run as a table, in place of a value list of one parameter per
// value: a list of any length is written by one run of one short statement, so the engine
// compiles nothing per list length and sets up its cursors and records once per run rather
// than once per row, and under the cipher's memory security (which locks and wipes every block
// the engine allocates) it allocates next to nothing per row. `cell(row, column)` gives a value;
// texts are read in place, so they, and this object, must stay unchanged until the statement
// has run. The engine reads the rows in order. Single-thread: used by the run it is bound to.
class RowSource {
 public:
  static constexpr int kColumns = 16;
  using CellFn = std::function<Cell(std::size_t row, int column)>;

  RowSource(std::size_t rows, CellFn cell) : rows_(rows), cell_(std::move(cell)) {}
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  std::size_t Size() const { return rows_; }
  Cell At(std::size_t row, int column) const { return cell_(row, column); }
  // The row the engine read last (the one a failing run was writing); 0 before any.
  std::size_t Current() const { return current_; }
  void SetCurrent(std::size_t row) { current_ = row; }

 private:
  std::size_t rows_;
  CellFn cell_;
  std::size_t current_ = 0;
};

// One prepared statement. Binding indexes start at 1, column indexes at 0. Either owned
// (finalized when destroyed) or borrowed from its connection's statement cache (reset and
// cleared when destroyed, so it holds neither a read position nor a binding afterwards).
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Status BindText(int i, std::string_view v);
  Status BindBlob(int i, std::span<const std::uint8_t> v);
  Status BindInt64(int i, std::int64_t v);
  Status BindNull(int i);
  // Binds `rows` to the parameter of a "bound_rows(?)" in the statement; the source must stay
  // alive and unchanged until the statement has run.
  Status BindRows(int i, RowSource& rows);

  // Runs the statement to its end, then resets it and clears its bindings for the next use.
  Status Exec();
  // Advances to the next row: true when a row is ready, false at the end.
  Result<bool> Step();
  Status Reset();

  bool ColumnIsNull(int i) const;
  std::string ColumnText(int i) const;
  Bytes ColumnBlob(int i) const;
  std::int64_t ColumnInt64(int i) const;

  const std::string& Sql() const { return sql_; }

 private:
  friend class Tx;
  friend class Database;
  Stmt(sqlite3* db, sqlite3_stmt* st, std::string sql, bool cached = false)
      : db_(db), st_(st), sql_(std::move(sql)), cached_(cached) {}
  Error Fail(int rc, std::string_view what) const;
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::string sql_;
  bool cached_ = false;  // borrowed from the connection's cache, not owned
};

// One transaction on one borrowed connection; rolled back on destruction unless committed.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Result<Stmt> Prepare(std::string_view sql);
  // Like Prepare, but the statement stays compiled on this connection for later
  // transactions: a connection keeps a few such statements (the least recently used one
  // not in use is dropped first), so a statement that every batch runs is compiled once per
  // connection rather than once per batch. Compiling a statement costs the engine one
  // allocation per parsed term, and every allocation counts when its memory security locks
  // and wipes each block. The Stmt borrows the statement: at most one Stmt per text is alive
  // at a time (a second one is an owned, separately compiled statement).
  Result<Stmt> PrepareCached(std::string_view sql);
  // Executes one text (which may hold several statements) without arguments.
  Status Exec(std::string_view sql);
  Status Commit();
  Status Rollback();

 private:
  friend class Database;
  explicit Tx(std::unique_ptr<Lease> lease);
  std::unique_ptr<Lease> lease_;
  bool done_ = false;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the file named by `connection_text`: a plain path, or path "?_key=" passphrase, in
  // which case every connection is keyed with the passphrase (SQLCipher version-4 defaults)
  // and the handle keeps no copy of it, so it never opens a second connection. ":memory:"
  // handles hold one connection. The first connection is opened (and keyed) at once.
  static Result<std::shared_ptr<Database>> Open(std::string_view connection_text);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The file path (never the passphrase).
  const std::string& Path() const;

  // A dedicated connection: one connection moved out of this handle's pool into a new
  // Database of its own, whose users are served one at a time.
  Result<std::shared_ptr<Database>> Connect();

  // BEGIN IMMEDIATE on a borrowed connection (a writer never has to upgrade its lock).
  Result<Tx> Begin();
  // Executes one text outside any transaction.
  Status Exec(std::string_view sql);
  // Runs `sql` with `bind` applied, calling `row` for each result row, outside a transaction.
  // A failure of `row` or of a step ends the walk and is returned.
  Status Query(std::string_view sql, const std::function<Status(Stmt&)>& bind,
               const std::function<Status(Stmt&)>& row);
  // Like Query, but the statement stays compiled on the borrowed connection for later calls
  // (the cache of Tx::PrepareCached), for a lookup that runs on every request.
  Status QueryCached(std::string_view sql, const std::function<Status(Stmt&)>& bind,
                     const std::function<Status(Stmt&)>& row);

  // Closes idle connections at once and borrowed ones when they come back; every later use
  // fails with "database is closed".
  void Close();
  bool Closed() const;

  struct Impl;

 private:
  friend class Lease;
  explicit Database(std::shared_ptr<Impl> impl);
  Result<std::unique_ptr<Lease>> Borrow();
  std::shared_ptr<Impl> impl_;
};

}  // namespace q7::db
