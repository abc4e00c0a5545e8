/*
 * Stores activity events in a database table until they are deleted by id. Init finds the path and
 * InitWithPath opens the file, creates the table and publishes the handles the other calls work
 * through. Inserting ends with dropOverflow, which bounds the table by removing the oldest rows;
 * listing returns the oldest first, with the ids that DeleteActivityCache takes. The public
 * methods take mu_ themselves, so they must not be called with it held.
 */
#include "lib/db/activity_db.h"

#include <nlohmann/json.hpp>
#include <optional>

#include <filesystem>

#include "lib/base/no_destructor.h"
#include "lib/db/log.h"
#include "lib/utils/data_folder.h"
#include "platform/file.h"

namespace q7::db {

namespace {

constexpr std::string_view kActivityTable = "activity_cache";

}  // namespace

std::string ActivityCtx::MarshalDisplayArgs() const {
  try {
    // dump throws on text that is not UTF-8; the event is then still stored, without its
    // arguments.
    return nlohmann::json(DisplayArgs).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";  // e.g. an argument that is not valid UTF-8
  }
}

// All or nothing: the arguments are collected aside, so text such as ["a", 1] leaves DisplayArgs
// unchanged. Text that does not parse yields a value that is no array and ends at the first check.
void ActivityCtx::UnmarshalDisplayArgs(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return;
  std::vector<std::string> args;
  for (const auto& v : j) {
    if (!v.is_string()) return;
    args.push_back(v.get<std::string>());
  }
  DisplayArgs = std::move(args);
}

Status activityDb::Init() {
  MutexLock lk(mu_);
  auto path = utils::GetDataFolder("activity.db");
  if (!path) return path.error();
  // InitWithPath takes mu_ itself, so it is let go first.
  lk.unlock();
  return InitWithPath(path->string());
}

Status activityDb::InitWithPath(const std::string& path) {
  MutexLock lk(mu_);
  // A second call succeeds without opening anything, even when it names another path.
  if (Snapshot().db) return {};
  // Every user's sign-in history: the file is made owner-only before the engine opens it (and an
  // older, wider file is narrowed); the engine gives its journal the same bits.
  if (std::error_code ec; !std::filesystem::exists(path, ec)) {
    (void)platform::File::Open(
        path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenExclusive, 0600);
  }
  if (auto st = utils::SetFilePermForCredProvider(path, 0600); !st) {
    LOG_ERROR(Log(), "Failed to change activity db to proper permission");
  }
  auto db = Database::Open(path);
  if (!db) return db.error();
  const std::string schema = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY AUTOINCREMENT, level INTEGER NOT "
      "NULL, log_time TIMESTAMP NOT NULL, actor TEXT NOT NULL, event TEXT NOT NULL, display_args "
      "JSON NOT NULL)",
      kActivityTable);
  // The handles are published only after this commit; on failure the database is closed and the
  // store stays unopened.
  Status st = [&]() -> Status {
    auto tx = (*db)->Begin();
    if (!tx) return tx.error();
    if (auto r = tx->Exec(schema); !r) return r;  // the Tx rolls back when it goes out of scope
    return tx->Commit();
  }();
  if (!st) {
    (*db)->Close();
    return st;
  }
  SetHandles(Handles{*db, nullptr, path, false});
  return {};
}

Status activityDb::InsertActivityCache(std::span<const ActivityCtx> events) {
  MutexLock lk(mu_);
  const std::string sql =
      fmt::format("INSERT INTO {} (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)",
                  kActivityTable);
  Status inserted = ExecSqlWithArgs<ActivityCtx>(
      events, sql,
      [](Stmt& st, const ActivityCtx& e) -> Status {
        // Parameters count from 1, in the order of the column list. After a failed bind the
        // remaining ones are skipped and the row is not executed.
        Status r = st.BindInt64(1, e.Level);
        if (r) r = st.BindText(2, FormatTimestamp(e.LogTime));
        if (r) r = st.BindText(3, e.Actor);
        if (r) r = st.BindText(4, e.Event);
        if (r) r = st.BindText(5, e.MarshalDisplayArgs());
        if (!r) return r;
        return st.Exec();
      },
      [](const ActivityCtx& e) { return fmt::format("{{Actor:{} Event:{}}}", e.Actor, e.Event); });
  if (!inserted) return inserted;
  return dropOverflow();
}

// Runs under the mu_ that InsertActivityCache holds.
Status activityDb::dropOverflow() {
  auto target = Target();
  if (!target) return target.error();
  // The newest event that no longer fits, if any: it and every older one go.
  const std::string newest_dropped =
      fmt::format("SELECT id FROM {} ORDER BY id DESC LIMIT 1 OFFSET {}", kActivityTable,
                  kMaxWaitingActivities);
  // Rows are counted, not ids, so gaps left by deletions do no harm. If the limit were 3 and the
  // ids 1, 2, 4, 5 and 7, the offset would skip 7, 5 and 4 and give 2; deleting up to 2 leaves
  // three rows.
  std::optional<std::int64_t> cut;
  Status found = (*target)->Query(newest_dropped, {}, [&](Stmt& s) -> Status {
    cut = s.ColumnInt64(0);
    return {};
  });
  if (!found) return found;
  if (!cut) {
    dropping_ = false;
    return {};
  }
  // Warns once per run of overflows: the flag stays set while inserts keep overflowing and is
  // cleared by one after which everything fits.
  if (!dropping_) {
    LOG_WARN(Log(), "activity store holds more than {} events waiting: dropping the oldest",
             kMaxWaitingActivities);
    dropping_ = true;
  }
  return (*target)->Exec(fmt::format("DELETE FROM {} WHERE id <= {}", kActivityTable, *cut));
}

Status activityDb::DeleteActivityCache(std::span<const std::uint64_t> ids) {
  MutexLock lk(mu_);
  const std::string sql = fmt::format("DELETE FROM {} WHERE id=?;", kActivityTable);
  return ExecSqlWithArgs<std::uint64_t>(
      ids, sql,
      [](Stmt& st, const std::uint64_t& id) -> Status {
        // Undoes the cast made in ListActivityCache, so an id listed there finds its row again.
        if (auto r = st.BindInt64(1, static_cast<std::int64_t>(id)); !r) return r;
        return st.Exec();
      },
      [](const std::uint64_t& id) { return std::to_string(id); });
}

Status activityDb::ListActivityCache(int limit, std::vector<ActivityCtx>& out) {
  MutexLock lk(mu_);
  auto target = Target();
  if (!target) return target.error();
  // Must not reach the query: SQLite takes a negative LIMIT as no limit at all.
  if (limit <= 0) return {};
  const std::string sql = fmt::format(
      "SELECT id, level, log_time, actor, event, display_args FROM {} ORDER BY id ASC LIMIT ?",
      kActivityTable);
  return (*target)->Query(
      sql, [&](Stmt& s) { return s.BindInt64(1, limit); },
      [&](Stmt& s) -> Status {
        ActivityCtx e;
        e.ID = static_cast<std::uint64_t>(s.ColumnInt64(0));
        e.Level = static_cast<int>(s.ColumnInt64(1));
        // An unreadable time is an error, while unreadable arguments just stay empty. Rows are
        // appended to out, so those read before the error remain there.
        auto t = ParseTimestamp(s.ColumnText(2));
        if (!t) return t.error();
        e.LogTime = *t;
        e.Actor = s.ColumnText(3);
        e.Event = s.ColumnText(4);
        e.UnmarshalDisplayArgs(s.ColumnText(5));
        out.push_back(std::move(e));
        return {};
      });
}

activityDb& ActivityDb() {
  static NoDestructor<activityDb> db;  // lives for the whole process
  return *db;
}

}  // namespace q7::db
