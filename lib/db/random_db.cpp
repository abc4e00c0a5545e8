/*
 * Keeps users and their sealed keys in two SQLite tables, each holding at most one row per userid.
 * InitWithPath opens the file, creates the schema and only then publishes the handles through
 * SetHandles; a later Init finds them and returns at once. Single lookups and listings run on the
 * connection Target gives, while inserts, key writes and single-user deletes run inside TxExec.
 * InsertUser is the involved part: it reads the stored rows a list can affect, replays the list in
 * memory to settle each last_login, then writes all rows with one statement.
 */
#include "lib/db/random_db.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "lib/base/no_destructor.h"
#include "lib/db/log.h"
#include "lib/utils/data_folder.h"

namespace q7::db {

namespace {

constexpr std::string_view kUserTable = "user";
constexpr std::string_view kRandomTable = "random";
// ReadRandomUser reads these columns by position and InsertUser's write binds c0 to c7 in the same
// order, so a column added or moved here must change in both places too.
constexpr std::string_view kUserColumns =
    "userid, username, fullname, pw_dirty, hash_type, hash_meta, status, last_login";

RandomDbUserCtx ReadRandomUser(const Stmt& st) {
  RandomDbUserCtx u;
  u.UserID = st.ColumnText(0);
  u.Username = st.ColumnText(1);
  u.FullName = st.ColumnText(2);
  u.PwDirty = st.ColumnInt64(3) != 0;
  u.HashType = st.ColumnText(4);
  u.HashMeta = st.ColumnText(5);
  u.Status = static_cast<UserStatus>(st.ColumnInt64(6));
  u.LastLogin = st.ColumnInt64(7);
  return u;
}

// Goes into error text, so it names the user by id and username and leaves the hash fields out.
std::string DescribeRandomUser(const RandomDbUserCtx& u) {
  return fmt::format("{{UserID:{} Username:{}}}", u.UserID, u.Username);
}

}  // namespace

// The match is exact and case-sensitive: "Active" gives kActive, while "active" or an empty text
// gives kUnknown.
UserStatus UserStatusFromText(std::string_view text) {
  if (text == "Staged") return UserStatus::kStaged;
  if (text == "Active") return UserStatus::kActive;
  if (text == "Disabled") return UserStatus::kDisabled;
  if (text == "PasswordPending") return UserStatus::kPasswordPending;
  if (text == "PasswordExpired") return UserStatus::kPasswordExpired;
  return UserStatus::kUnknown;
}

const Error& ErrUserNotFound() {
  static const Error err("user not found");
  return err;
}

const Error& ErrNoRows() {
  static const Error err("no rows in result set");
  return err;
}

// Two unique keys mean a REPLACE can remove two rows at once: with a/Bob and b/Al stored, writing
// a/al deletes both and leaves one. The table name is put into the SQL unquoted, so it must be a
// plain identifier.
std::string RandomUserTableSql(std::string_view table) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT NULL "
      "COLLATE NOCASE UNIQUE, fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, hash_type "
      "TEXT NOT NULL, hash_meta TEXT NOT NULL, status INTEGER NOT NULL, last_login INTEGER DEFAULT "
      "0 NOT NULL);",
      table);
}

Status randomDb::Init() {
  auto path = utils::GetDataFolder("random.db");
  if (!path) return Wrapf(path.error(), "failed to init randomeDb ({})", path.error());
  return InitWithPath(path->string());
}

Status randomDb::InitWithPath(const std::string& path) {
  // Held for the whole opening, so two callers at once cannot both open the file; the second waits
  // and then takes the early return.
  std::lock_guard lk(init_mu_);
  // Success here means some store is already open. The path asked for is not compared with the
  // open one.
  if (Snapshot().db) return {};
  auto db = Database::Open(path);
  if (!db) return db.error();
  const std::string schema = RandomUserTableSql(kUserTable) +
                             fmt::format(
                                 "CREATE INDEX IF NOT EXISTS user_name_idx ON {}(username, "
                                 "fullname);"
                                 "CREATE TABLE IF NOT EXISTS {} (userid TEXT NOT NULL "
                                 "PRIMARY KEY, value BLOB NOT NULL, type INTEGER NOT NULL, "
                                 "algo TEXT NOT NULL);",
                                 kUserTable, kRandomTable);
  if (auto st = (*db)->Exec(schema); !st) {
    // A store whose schema failed is not open: a later Init must try again, not succeed.
    (*db)->Close();
    return st;
  }
  // Published only after the schema exists, since a db in the snapshot is what makes later Init
  // calls succeed without doing anything.
  SetHandles(Handles{*db, nullptr, path, false});
  // A failure to restrict the file to its owner is logged but does not fail the opening; the
  // handles are already published by then.
  if (auto st = utils::SetFilePermForCredProvider(path, 0600); !st) {
    LOG_ERROR(Log(), "Failed to change random db to proper permission");
  }
  return {};
}

Status randomDb::InsertUser(std::span<const RandomDbUserCtx> users) {
  std::vector<const RandomDbUserCtx*> rows;
  rows.reserve(users.size());
  for (const auto& u : users) rows.push_back(&u);
  return InsertUser(std::span<const RandomDbUserCtx* const>(rows));
}

Status randomDb::InsertUser(std::span<const RandomDbUserCtx* const> users) {
  // One REPLACE run over bound_rows (RowSource) writes the whole list. The last_login a row
  // keeps cannot be read by a subquery of that statement (the engine would then stage the
  // rows in a temporary table first), so the stored rows the list can touch (same userid, or
  // same username, which REPLACE removes) are read first, by index lookups joined to the same
  // bound rows, and the list works out, row by row in order, what one REPLACE per row would
  // have kept.
  static const std::string read_sql = fmt::format(
      "SELECT u.userid, u.username, u.last_login FROM {0}(?1) AS r JOIN {1} AS u ON u.userid = "
      "r.c0 UNION ALL SELECT u.userid, u.username, u.last_login FROM {0}(?1) AS r JOIN {1} AS u "
      "ON u.username = r.c1",
      kRowsFunction, kUserTable);
  static const std::string write_sql =
      fmt::format("REPLACE INTO {} ({}) SELECT c0, c1, c2, c3, c4, c5, c6, c7 FROM {}(?)",
                  kUserTable, kUserColumns, kRowsFunction);
  // Returning early keeps users non-empty below, where the error path indexes it with
  // rows.Current().
  if (users.empty()) return TxExec([](Tx&) -> Status { return {}; });
  return TxExec([&](Tx& tx) -> Status {
    struct ByName {
      std::string userid;
      std::int64_t last_login;
    };
    struct ById {
      std::string name;  // lower-cased
      std::int64_t last_login;
    };
    // Both maps mirror the stored rows as the replay proceeds. AsciiLower matches SQLite's NOCASE,
    // which folds only ASCII letters, so "Bob" and "BOB" share one entry here just as they collide
    // in the table.
    std::unordered_map<std::string, ByName> by_name;  // lower-cased username (NOCASE)
    std::unordered_map<std::string, ById> by_id;
    {
      auto rs = tx.PrepareCached(read_sql);
      if (!rs)
        return Wrapf(rs.error(), "failed to prepare statement: '{}': {}", read_sql, rs.error());
      // The read statement uses only c0 and c1, the userid and username of each listed row.
      RowSource names(users.size(), [&](std::size_t i, int column) -> Cell {
        if (column == 0) return std::string_view(users[i]->UserID);
        if (column == 1) return std::string_view(users[i]->Username);
        return {};
      });
      Status r = rs->BindRows(1, names);
      while (r) {
        auto more = rs->Step();
        if (!more) {
          r = more.error();
          break;
        }
        if (!*more) break;
        std::string id = rs->ColumnText(0);
        std::string name = AsciiLower(rs->ColumnText(1));
        const std::int64_t last_login = rs->ColumnInt64(2);
        // A row matched by both userid and username arrives twice from the UNION ALL; the second
        // pass assigns the same values, so duplicates need no filtering. The id is copied here
        // because the next statement moves it.
        by_name[name] = ByName{id, last_login};
        by_id[std::move(id)] = ById{std::move(name), last_login};
      }
      (void)rs->Reset();
      if (!r) return Wrapf(r.error(), "row error, sql: '{}' ({})", read_sql, r.error());
    }

    // What one REPLACE per row would keep: the row's own stored last_login if it is still
    // there, else the one given; a row takes its username away from any other row.
    std::vector<std::int64_t> keep(users.size(), 0);
    // With a/Bob/5 stored (userid, username, last_login), the list b/bob/9, a/al/3 keeps 9 and 3:
    // b takes the name "bob", which drops a from by_id, so a then counts as new and its old 5 is
    // gone.
    for (std::size_t i = 0; i < users.size(); ++i) {
      const RandomDbUserCtx& u = *users[i];
      std::string name = AsciiLower(u.Username);
      if (auto it = by_name.find(name); it != by_name.end() && it->second.userid != u.UserID) {
        by_id.erase(it->second.userid);  // that row is replaced away
      }
      auto own = by_id.find(u.UserID);
      // A stored value wins even when it is 0, so this call cannot change the last_login of a user
      // who is still there. The same holds within the list: a new user given twice, with 7 and
      // then 9, ends with 7.
      keep[i] = own != by_id.end() ? own->second.last_login : u.LastLogin;
      if (own != by_id.end() && own->second.name != name) {
        // The row's old name no longer names it.
        if (auto old = by_name.find(own->second.name);
            old != by_name.end() && old->second.userid == u.UserID) {
          // With a/Bob/5 stored and the list a/rob, c/bob, a, the entry for "bob" must go when a
          // is renamed. Otherwise c would seem to replace a away, and a third row for a would lose
          // the 5.
          by_name.erase(old);
        }
      }
      by_name[name] = ByName{u.UserID, keep[i]};
      // Recorded for the rows that follow, which must see this one as if already written. The name
      // is moved last because the line above still needs it.
      by_id[u.UserID] = ById{std::move(name), keep[i]};
    }

    auto ws = tx.PrepareCached(write_sql);
    if (!ws)
      return Wrapf(ws.error(), "failed to prepare statement: '{}': {}", write_sql, ws.error());
    // Works on views into users and on keep, so both must stay unchanged until Exec has finished.
    RowSource rows(users.size(), [&](std::size_t i, int column) -> Cell {
      const RandomDbUserCtx& u = *users[i];
      switch (column) {
        case 0: return std::string_view(u.UserID);
        case 1: return std::string_view(u.Username);
        case 2: return std::string_view(u.FullName);
        case 3: return std::int64_t{u.PwDirty ? 1 : 0};
        case 4: return std::string_view(u.HashType);
        case 5: return std::string_view(u.HashMeta);
        case 6: return static_cast<std::int64_t>(u.Status);
        case 7: return keep[i];
        default: return {};
      }
    });
    Status r = ws->BindRows(1, rows);
    if (r) r = ws->Exec();
    // The source's current index picks the entry named in the message, since one statement covers
    // the whole list.
    if (!r) {
      return Wrapf(r.error(), "fill statement failed, sql: '{}', entry: {}: {}", write_sql,
                   DescribeRandomUser(*users[rows.Current()]), r.error());
    }
    return {};
  });
}

// A non-empty userID decides the lookup and username is then ignored. The username column is
// NOCASE, so "BOB" finds "Bob". When no row matches, out is left untouched and ErrUserNotFound is
// returned unwrapped.
Status randomDb::GetUser(std::string_view userID, std::string_view username, RandomDbUserCtx& out) {
  std::string sql;
  std::string_view arg;
  if (!userID.empty()) {
    sql = fmt::format("SELECT {} FROM {} WHERE userid = ?", kUserColumns, kUserTable);
    arg = userID;
  } else if (!username.empty()) {
    sql = fmt::format("SELECT {} FROM {} WHERE username = ?", kUserColumns, kUserTable);
    arg = username;
  } else {
    return Error("need to specify userID or username");
  }
  auto target = Target();
  if (!target) return target.error();
  bool found = false;
  Status st = (*target)->Query(
      sql, [&](Stmt& s) { return s.BindText(1, arg); },
      [&](Stmt& s) -> Status {
        if (!found) out = ReadRandomUser(s);
        found = true;
        return {};
      });
  if (!st) return Wrapf(st.error(), "row error, sql: '{}' ({})", sql, st.error());
  if (!found) return ErrUserNotFound();
  return {};
}

// Rows are appended, so whatever out already holds stays in front of them.
Status randomDb::ListUsers(std::vector<RandomDbUserCtx>& out) {
  auto target = Target();
  if (!target) return target.error();
  const std::string sql = fmt::format("SELECT {} FROM {}", kUserColumns, kUserTable);
  return (*target)->Query(sql, {}, [&](Stmt& s) -> Status {
    out.push_back(ReadRandomUser(s));
    return {};
  });
}

// The tables have no foreign key between them, so the user's key is deleted explicitly, in the
// same transaction. An unknown userID matches no rows and is not an error.
Status randomDb::DeleteUser(std::string_view userID) {
  return TxExec([&](Tx& tx) -> Status {
    for (std::string_view table : {kUserTable, kRandomTable}) {
      auto st = tx.Prepare(fmt::format("DELETE FROM {} WHERE userid = ?", table));
      if (!st) return st.error();
      if (auto r = st->BindText(1, userID); !r) return r;
      if (auto r = st->Exec(); !r) return r;
    }
    return {};
  });
}

Status randomDb::DeleteAllUsers() {
  const std::string sqls[] = {fmt::format("DELETE FROM {};", kUserTable),
                              fmt::format("DELETE FROM {};", kRandomTable)};
  return ExecSqls(sqls);
}

// Returns the stored blob as it is. For kUser, name is compared with both username and fullname,
// ignoring ASCII case; for other types name is unused and the first row of that type is taken.
Result<Bytes> randomDb::randomKey(EncType type, std::string_view name) {
  std::string sql;
  const bool by_user = type == EncType::kUser;
  if (by_user) {
    sql = fmt::format(
        "SELECT r.value FROM {0} r JOIN {1} u ON r.userid = u.userid WHERE u.username = ? OR "
        "u.fullname = ? LIMIT 1;",
        kRandomTable, kUserTable);
  } else {
    // The type is written into the text as a number, so each type has its own SQL string, and
    // there is no parameter to bind.
    sql = fmt::format("SELECT value FROM {} WHERE type = {};", kRandomTable,
                      static_cast<std::int64_t>(type));
  }
  auto target = Target();
  if (!target) return target.error();
  std::optional<Bytes> value;
  // Runs on every "get_random_key": the statement stays compiled on its connection.
  Status st = (*target)->QueryCached(
      sql,
      [&](Stmt& s) -> Status {
        if (!by_user) return {};
        if (auto r = s.BindText(1, name); !r) return r;
        return s.BindText(2, name);
      },
      [&](Stmt& s) -> Status {
        if (!value) value = s.ColumnBlob(0);
        return {};
      });
  if (!st) return Wrapf(st.error(), "row error, sql: '{}' ({})", sql, st.error());
  if (!value) return Wrapf(ErrNoRows(), "failed to find key, sql '{}' ({})", sql, ErrNoRows());
  return std::move(*value);
}

Status randomDb::PutRandomKey(std::string_view userID, std::span<const std::uint8_t> sealed,
                              EncType type, std::string_view algo) {
  // The userid alone is the primary key, so a second call for the same user overwrites value, type
  // and algo together, even if the type differs. Each bind runs only if the one before succeeded,
  // and r holds the first failure.
  return TxExec([&](Tx& tx) -> Status {
    auto st = tx.Prepare(
        fmt::format("REPLACE INTO {} (userid, value, type, algo) VALUES (?,?,?,?)", kRandomTable));
    if (!st) return st.error();
    Status r = st->BindText(1, userID);
    if (r) r = st->BindBlob(2, sealed);
    if (r) r = st->BindInt64(3, static_cast<std::int64_t>(type));
    if (r) r = st->BindText(4, algo);
    if (!r) return r;
    return st->Exec();
  });
}

// The first call constructs the object; the database itself is opened by Init or InitWithPath.
randomDb& RandomDb() {
  static NoDestructor<randomDb> db;  // lives for the whole process
  return *db;
}

}  // namespace q7::db
