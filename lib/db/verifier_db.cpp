/*
 * Opens, reads, changes and destroys the store of user verifiers. An open goes through
 * InitWithPath, which picks in-memory, keyed or account-bound access; each way ends by publishing
 * a database and one connection as the current handles. The row operations then work on those
 * handles, and a failed one also logs the system's update history. StoreCleanUp wipes the store,
 * and on request the random-key store as well, under a system-wide lock, and remembers a full wipe
 * that did not succeed.
 */
#include "lib/db/verifier_db.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/crypto/cipher.h"
#include "lib/db/efs.h"
#include "lib/db/log.h"
#include "lib/db/random_db.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "platform/efs.h"
#include "platform/update_history.h"

namespace q7::db {

using user::context::kServiceAccountName;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVerifierTable = "user_table";
constexpr std::string_view kRenameTable = "pending_rename_table";
// The order here is shared by the REPLACE text, the SELECT in Get, the case numbers in UserCell
// and the column numbers in ReadVerifierUser. A new column has to be added to all of them and to
// the schema.
constexpr std::string_view kVerifierColumns =
    "userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, "
    "uid, gid, totp_key, privilege, version";
// The service account's password is this many characters of the r key's Base64 text.
constexpr std::size_t kServicePasswordLength = 127;

// Runs at every open, so each statement must be harmless when its object exists already; for the
// same reason an edited column list does not alter a table made earlier. AUTOINCREMENT never
// reuses an id, so ordering by id gives the recording order and a late DeletePendingRename cannot
// hit a newer entry.
std::string VerifierSchema() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (userid TEXT NOT NULL PRIMARY KEY, username TEXT COLLATE "
      "NOCASE NOT NULL UNIQUE, display_name TEXT COLLATE NOCASE NOT NULL, hash_type TEXT, "
      "hash_meta TEXT, srp_verifier TEXT NOT NULL, srp_salt TEXT NOT NULL, user_status TEXT NOT "
      "NULL, uid INTEGER, gid INTEGER, totp_key TEXT, privilege TEXT, version INTEGER);"
      "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON {0}(userid);"
      "CREATE TABLE IF NOT EXISTS {1} (id INTEGER PRIMARY KEY AUTOINCREMENT, userid TEXT NOT "
      "NULL, sid TEXT NOT NULL, old_name TEXT NOT NULL, new_name TEXT NOT NULL);",
      kVerifierTable, kRenameTable);
}

// Explains verifier failures in the log: an update being installed is a common cause. Changes
// nothing; one run at a time.
void checkSystemUpgrade() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  auto history = platform::QueryUpdateHistory();
  // A history that cannot be read is only logged; the caller's own failure stays the one that is
  // reported.
  if (!history) {
    LOG_WARN(Log(), "error encountered when attempting to query for histories: {}",
             history.error());
    return;
  }
  for (const auto& e : *history) {
    switch (e.result_code) {
      case 1: LOG_INFO(Log(), "{}: InProgress", e.title); break;
      case 0:
      case 2:
      case 3:
      case 4:
      case 5: break;
      // Codes without a case are logged with their number, so 7 appears as "Unknown 7" after the
      // title.
      default: LOG_INFO(Log(), "{}: Unknown {}", e.title, e.result_code);
    }
  }
}

// Hands the status back unchanged. The row operations pass their result through here so that a
// failure leaves the update history in the log next to it.
Status Checked(Status st) {
  if (!st) checkSystemUpgrade();
  return st;
}

// Column `column` of one user's row, in table order; texts are read in place.
Cell UserCell(const UserCtx& u, int column) {
  // The numbers match c0 to c12 in InsertRowsSql. Text cells point into the record, so it must
  // stay alive and unchanged until the statement has run.
  switch (column) {
    case 0: return std::string_view(u.UserID);
    case 1: return std::string_view(u.Username);
    case 2: return std::string_view(u.DisplayName);
    case 3: return std::string_view(u.HashType);
    case 4: return std::string_view(u.HashMeta);
    case 5: return std::string_view(u.SrpVerifier);
    case 6: return std::string_view(u.SrpSalt);
    case 7: return std::string_view(u.UserStatus);
    case 8: return std::int64_t{u.UID};
    case 9: return std::int64_t{u.GID};
    case 10: return std::string_view(u.TOTPKey);
    case 11: return std::string_view(u.Privilege);
    case 12: return std::int64_t{u.Version};
    default: return {};
  }
}

// The REPLACE of every row of a bound list (a username clash replaces that row, as REPLACE
// of one row at a time would).
const std::string& InsertRowsSql() {
  // Built once and returned by reference, which stays valid for later calls. Usernames are unique
  // without regard to ASCII case: writing "Anna" under a new userid removes an existing row named
  // "anna".
  static const std::string sql = fmt::format(
      "REPLACE INTO {} ({}) SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, "
      "c12 FROM {}(?)",
      kVerifierTable, kVerifierColumns, kRowsFunction);
  return sql;
}

// Names an entry in error texts without its verifier, salt or one-time-code key.
std::string DescribeUser(const UserCtx& u) {
  return fmt::format("{{UserID:{} Username:{}}}", u.UserID, u.Username);
}

// Expects a row selected with kVerifierColumns, since fields are taken by position and a different
// order would silently mix them up.
UserCtx ReadVerifierUser(const Stmt& s) {
  UserCtx u;
  u.UserID = s.ColumnText(0);
  u.Username = s.ColumnText(1);
  u.DisplayName = s.ColumnText(2);
  u.HashType = s.ColumnText(3);
  u.HashMeta = s.ColumnText(4);
  u.SrpVerifier = s.ColumnText(5);
  u.SrpSalt = s.ColumnText(6);
  u.UserStatus = s.ColumnText(7);
  u.UID = s.ColumnInt64(8);
  u.GID = s.ColumnInt64(9);
  u.TOTPKey = s.ColumnText(10);
  u.Privilege = s.ColumnText(11);
  u.Version = s.ColumnInt64(12);
  return u;
}

// Builds path "?_key=" hex(key) inside a new Protector; the hex form is wiped on every exit.
Status createProtectedDbPath(crypto::Protector& key, const std::string& path,
                             crypto::Protector& out) {
  auto hex = key.NewHexString();
  if (!hex) {
    key.DestroyHexString();
    return hex.error();
  }
  constexpr std::string_view kParam = "?_key=";
  std::vector<std::uint8_t> text;
  // Reserving the full length first keeps the inserts from reallocating, which would leave a copy
  // of part of the key in freed memory.
  text.reserve(path.size() + kParam.size() + hex->size());
  text.insert(text.end(), path.begin(), path.end());
  text.insert(text.end(), kParam.begin(), kParam.end());
  text.insert(text.end(), hex->begin(), hex->end());
  // The hex text has been copied by now; destroying it before Set means the failure path of Set
  // needs no extra wipe of it.
  key.DestroyHexString();
  Status st = out.Set(text);  // zeroes `text`
  SecureZero(text);
  return st;
}

// Logs the thread on as the service account, whose password is the first 127 characters of
// the r key's Base64 text. The Base64 form is wiped on every exit.
Status impersonateServiceAccount(crypto::Protector& key) {
  auto text = key.NewRandomKeyString();
  if (!text) {
    LOG_ERROR(Log(), "NewRandomKeyString, {}", text.error());
    key.DestroyRandomKeyString();
    return text.error();
  }
  Status st;
  // substr would quietly return a shorter text, and the logon would then be tried with the wrong
  // password. A text of 128 characters passes and loses its last one.
  if (text->size() < kServicePasswordLength) {
    st = Errorf("r key too short for the service account password ({} of {} characters)",
                text->size(), kServicePasswordLength);
  } else {
    st = Impersonate(kServiceAccountName, text->substr(0, kServicePasswordLength));
    if (!st) LOG_ERROR(Log(), "Impersonate, {}", st.error());
  }
  key.DestroyRandomKeyString();
  return st;
}

// Ends what impersonateServiceAccount began and must run on the same thread.
void revertToSelf() {
  if (auto st = RevertToSelf(); !st) LOG_ERROR(Log(), "RevertToSelf, {}", st.error());
}

// Guards the pointer to the shared store, not the store's contents. It is held only to read,
// create or drop the instance, never while the store is opened or closed.
Mutex g_mu;
std::shared_ptr<verifierDb> g_instance Q7_GUARDED_BY(g_mu);

}  // namespace

Result<fs::path> GetVerifierDbPath() { return utils::GetDataFolder("data/verifier.db"); }

Status verifierDb::Init(crypto::Protector& key) {
  auto path = GetVerifierDbPath();
  if (!path) return Wrapf(path.error(), "failed to init verifierDb ({})", path.error());
  std::error_code ec;
  if (!fs::exists(path->parent_path(), ec)) {
    // Rights are narrowed to the owner only for a folder created here; an existing folder keeps
    // the rights it has. An error in this block is not returned, so the result of Init is that of
    // the open that follows.
    fs::create_directories(path->parent_path(), ec);
    if (!ec) fs::permissions(path->parent_path(), fs::perms::owner_all, ec);
  }
  Status st = InitWithPath(key, path->string());
  if (!st) checkSystemUpgrade();
  return st;
}

Status verifierDb::InitWithPath(crypto::Protector& key, const std::string& path) {
  // Held through the whole open, so two callers cannot interleave closing the old handles and
  // publishing the new ones.
  std::lock_guard lk(init_mu_);
  CloseHandles();  // a store opened before is replaced, not leaked
  // Tested before the protection mode is read, so an in-memory store uses neither the key nor the
  // setting.
  if (path.find(":memory:") != std::string::npos) {
    if (auto st = initInstance(path, path); !st) {
      return Wrapf(st.error(), "init in-memory db: {}", st.error());
    }
    Handles h = Snapshot();
    auto conn = h.db->Connect();
    if (!conn) return conn.error();
    // The handles are copied, completed with the connection and published again as a whole. The
    // two file modes finish the same way.
    h.conn = *conn;
    h.use_conn = true;
    SetHandles(std::move(h));
    return {};
  }
  auto mode = settings_.Get(kFileProtectionKey);
  // Agent protection is used for "agent" and for a setting that cannot be read; any other value
  // selects system protection.
  if (!mode || *mode == kProtectionAgent) return initPathWithAgentProtection(key, path);
  return initPathWithSystemProtection(key, path);
}

// Opens the database and creates its tables, leaving the connection for the caller to add. The two
// texts differ in agent mode, where connection_text carries the key; only the plain path is kept
// in the handles.
Status verifierDb::initInstance(std::string_view connection_text, const std::string& path) {
  auto db = Database::Open(connection_text);
  if (!db) {
    LOG_ERROR(Log(), "Open, {}", db.error());
    return db.error();
  }
  SetHandles(Handles{*db, nullptr, path, false});
  if (auto st = (*db)->Exec(VerifierSchema()); !st) {
    LOG_ERROR(Log(), "Exec ({})", st.error());
    (*db)->Close();
    // The handles were published before the schema ran, so a failure has to replace them, or later
    // calls would find a closed database.
    SetHandles(Handles{nullptr, nullptr, path, false});
    return st;
  }
  return {};
}

Status verifierDb::initPathWithAgentProtection(crypto::Protector& key, const std::string& path) {
  crypto::Protector protected_path;
  if (auto st = createProtectedDbPath(key, path, protected_path); !st) {
    return Wrapf(st.error(), "createProtectedDbPath: {}", st.error());
  }
  // The work sits in a lambda so that each return inside it still reaches the two destroy calls
  // below, which dispose of the text that holds the key.
  Status result = [&]() -> Status {
    auto text = protected_path.NewString();
    if (!text) return Wrapf(text.error(), "NewString: {}", text.error());
    if (auto st = initInstance(*text, path); !st) return st;
    Handles h = Snapshot();
    auto conn = h.db->Connect();
    if (!conn) return Wrapf(conn.error(), "connect agent-protected db: {}", conn.error());
    h.conn = *conn;
    h.use_conn = true;
    SetHandles(std::move(h));
    return {};
  }();
  protected_path.DestroyString();
  crypto::DestroyProtector(protected_path);
  return result;
}

Status verifierDb::initPathWithSystemProtection(crypto::Protector& key, const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // First use: the agent itself (the local system account) creates the file and its schema;
    // in the encrypted "data" folder the new file is encrypted for that account.
    if (auto st = platform::CreateFileAsCaller(path); !st) return st;
    // This first open only creates the tables. Its handles are closed at once, whether or not it
    // succeeded, because the lasting open further down must happen as the service account.
    Status made = initInstance(path, path);
    CloseHandles();
    if (made) {
      // The service account is added before the local system account is removed. In the reverse
      // order a failure between the two steps could leave the file with no account able to open
      // it.
      if (auto st = AddCert(path, kServiceAccountName); !st) {
        made = Wrapf(st.error(), "add cert: {}", st.error());
      } else if (auto rm = RemoveCert(path, kLocalSystemAccount); !rm) {
        made = Wrapf(rm.error(), "remove cert: {}", rm.error());
      }
    }
    if (!made) {
      // A file the service account cannot open would block every later attempt: start over.
      fs::remove(path, ec);
      return made;
    }
  }
  // Impersonation belongs to this thread: the open below and the revert run on it.
  if (auto st = impersonateServiceAccount(key); !st)
    return Wrapf(st.error(), "impersonate: {}", st.error());
  // Collects the outcome without leaving the function, so the revert below runs after success and
  // failure alike. An early return from the function itself would leave this thread running as the
  // service account.
  Status result = [&]() -> Status {
    // Tests access under the service account first, so a refusal is reported as such before the
    // database is opened.
    if (auto st = platform::CheckFileAccess(path); !st) {
      LOG_ERROR(Log(), "Open, {}", st.error());
      return st;
    }
    if (auto st = initInstance(path, path); !st) return st;
    Handles h = Snapshot();
    auto conn = h.db->Connect();
    if (!conn) return Wrapf(conn.error(), "connect system-protected db: {}", conn.error());
    h.conn = *conn;
    h.use_conn = true;
    SetHandles(std::move(h));
    return {};
  }();
  revertToSelf();
  return result;
}

Status verifierDb::Insert(std::span<const UserCtx> users) {
  return Checked(ExecRows<UserCtx>(users, InsertRowsSql(), UserCell, DescribeUser));
}

// The pointers are followed without a test, so none may be null, and the records must outlive the
// call.
Status verifierDb::Insert(std::span<const UserCtx* const> users) {
  return Checked(ExecRows<const UserCtx*>(
      users, InsertRowsSql(),
      [](const UserCtx* const& u, int column) { return UserCell(*u, column); },
      [](const UserCtx* const& u) { return DescribeUser(*u); }));
}

Status verifierDb::Insert(std::span<const UserCtx* const> users,
                          std::span<const PendingRename> renames) {
  // Rows and renames share this one transaction, and the first error returned from the callback
  // ends the work.
  return Checked(TxExec([&](Tx& tx) -> Status {
    if (auto st = ExecRowsIn(
            tx, users.size(), InsertRowsSql(),
            [&](std::size_t i, int column) { return UserCell(*users[i], column); },
            [&](std::size_t i) { return DescribeUser(*users[i]); });
        !st) {
      return st;
    }
    // Without renames the second statement is not even prepared.
    if (renames.empty()) return {};
    const std::string sql = fmt::format(
        "INSERT INTO {} (userid, sid, old_name, new_name) VALUES (?, ?, ?, ?)", kRenameTable);
    auto stmt = tx.Prepare(sql);
    if (!stmt)
      return Wrapf(stmt.error(), "failed to prepare statement: '{}': {}", sql, stmt.error());
    for (const auto& r : renames) {
      // One statement serves all renames and each pass binds all four values again. The chain
      // stops at the first failed bind, so Exec does not run with a value left over from the
      // previous rename. ID is not written, because the table assigns it.
      Status st = stmt->BindText(1, r.UserID);
      if (st) st = stmt->BindText(2, r.Sid);
      if (st) st = stmt->BindText(3, r.OldName);
      if (st) st = stmt->BindText(4, r.NewName);
      if (st) st = stmt->Exec();
      if (!st) return Wrapf(st.error(), "record rename of {}: {}", r.UserID, st.error());
    }
    return {};
  }));
}

Status verifierDb::ListPendingRenames(std::vector<PendingRename>& out) {
  auto target = Target();
  if (!target) return Checked(target.error());
  return Checked((*target)->Query(
      fmt::format("SELECT id, userid, sid, old_name, new_name FROM {} ORDER BY id", kRenameTable),
      [](Stmt&) -> Status { return {}; },
      [&](Stmt& s) -> Status {
        // Entries are appended, so whatever the caller's vector held before stays in front.
        out.push_back(
            {s.ColumnInt64(0), s.ColumnText(1), s.ColumnText(2), s.ColumnText(3), s.ColumnText(4)});
        return {};
      }));
}

// An id that matches no row deletes nothing and still counts as success, so finishing a rename
// twice does no harm.
Status verifierDb::DeletePendingRename(std::int64_t id) {
  const std::string sql = fmt::format("DELETE FROM {} WHERE id = ?", kRenameTable);
  return Checked(TxExec([&](Tx& tx) -> Status {
    auto stmt = tx.Prepare(sql);
    if (!stmt)
      return Wrapf(stmt.error(), "failed to prepare statement: '{}': {}", sql, stmt.error());
    if (auto st = stmt->BindInt64(1, id); !st) return st;
    return stmt->Exec();
  }));
}

// Only UserID is read from each record, so the other fields may be empty. Pending renames of these
// users stay recorded.
Status verifierDb::Delete(std::span<const UserCtx> users) {
  const std::string sql = fmt::format("DELETE FROM {} WHERE userid = ?", kVerifierTable);
  return Checked(ExecSqlWithArgs<UserCtx>(
      users, sql,
      [](Stmt& st, const UserCtx& u) -> Status {
        if (auto r = st.BindText(1, u.UserID); !r) return r;
        return st.Exec();
      },
      DescribeUser));
}

// Empties both tables but keeps the file, the schema and the open connection, unlike
// DestroyVerifierDb.
Status verifierDb::DeleteAll() {
  auto target = Target();
  if (!target) return Checked(target.error());
  return Checked(
      (*target)->Exec(fmt::format("DELETE FROM {}; DELETE FROM {}", kVerifierTable, kRenameTable)));
}

Status verifierDb::Get(std::string_view userID, std::vector<UserCtx>& out) {
  auto target = Target();
  if (!target) return Checked(target.error());
  std::string sql = fmt::format("SELECT {} FROM {}", kVerifierColumns, kVerifierTable);
  if (!userID.empty()) sql += " WHERE userid = ?";
  return Checked((*target)->Query(
      sql,
      [&](Stmt& s) -> Status {
        // Must test the same condition as the WHERE clause: without it the statement has no
        // parameter, and binding one would fail.
        if (userID.empty()) return {};
        return s.BindText(1, userID);
      },
      [&](Stmt& s) -> Status {
        out.push_back(ReadVerifierUser(s));
        return {};
      }));
}

Result<UserCtx> verifierDb::GetByUserID(std::string_view userID) {
  // An empty id names nobody (it must not select "all rows" and so the only user).
  if (userID.empty()) return ErrUserNotFound();
  std::vector<UserCtx> rows;
  if (auto st = Get(userID, rows); !st) return st.error();
  // userid is the primary key, so a size other than one means that no row matched.
  if (rows.size() != 1) return ErrUserNotFound();
  return std::move(rows.front());
}

Status verifierDb::ListUsers(std::vector<UserCtx>& out) { return Get({}, out); }

Result<std::int64_t> verifierDb::Count() {
  auto target = Target();
  // Count returns a Result, so the error is taken back out of the checked status.
  if (!target) return Checked(target.error()).error();
  std::int64_t n = 0;
  auto st = Checked((*target)->Query(
      fmt::format("SELECT count(*) FROM {}", kVerifierTable), [](Stmt&) -> Status { return {}; },
      [&](Stmt& s) -> Status {
        n = s.ColumnInt64(0);
        return {};
      }));
  if (!st) return st.error();
  return n;
}

// Creates the object but opens nothing; Init has to succeed before rows can be read or written.
std::shared_ptr<verifierDb> VerifierDb() {
  MutexLock lk(g_mu);
  if (!g_instance) g_instance = std::make_shared<verifierDb>(utils::ProcessSettings());
  return g_instance;
}

Status DestroyVerifierDb() {
  std::shared_ptr<verifierDb> inst;
  {
    MutexLock lk(g_mu);
    inst = g_instance;
  }
  // Closes outside g_mu, so other threads can still fetch the instance meanwhile, and before the
  // removal, so this store no longer holds the file open. If a later step fails, the closed
  // instance stays in place and an Init can open it again.
  if (inst) inst->CloseHandles();
  auto path = GetVerifierDbPath();
  if (!path) {
    LOG_ERROR(Log(), "GetVerifierDbPath failed, {}", path.error());
    return path.error();
  }
  std::error_code ec;
  // Removing a file that does not exist sets no error, so repeating the call succeeds.
  fs::remove(*path, ec);
  if (ec) {
    LOG_WARN(Log(), "remove {} failed ({})", path->string(), ec.message());
    return Errorf("remove {}: {}", path->string(), ec.message());
  }
  // A journal left beside a deleted database would be replayed into the next one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::remove(fs::path(*path).concat(suffix), ec);
  }
  MutexLock lk(g_mu);
  // Another thread may have dropped this instance and created a new one since the pointer was
  // copied; that newer store must not be thrown away.
  if (g_instance == inst) g_instance.reset();
  return {};
}

// The lock object is made on the first call and shared by the whole process.
utils::ISystemLock& DBCritical() {
  static std::unique_ptr<utils::ISystemLock> lock = utils::NewSystemLock("Q7IdentityAgentDBSync");
  return *lock;
}

StoreCleanUp::StoreCleanUp(randomDb& random, utils::ISystemLock& db_lock, utils::FlagWatcher& flags,
                           std::function<bool()> stopping)
    : random_(random), db_lock_(db_lock), flags_(flags), stopping_(std::move(stopping)) {}

// The common path of both public clean-ups. keepRandom limits it to the verifier store.
Status StoreCleanUp::cleanUpDB(bool keepRandom) {
  if (auto st = utils::EnterCritical(db_lock_, std::chrono::seconds(5), stopping_); !st) {
    if (st.error().Is(utils::ErrServiceAborted())) {
      LOG_ERROR(Log(), "lock DBCritical, service aborted");
    } else {
      LOG_ERROR(Log(), "lock DBCritical, {}", st.error());
    }
    return Wrapf(st.error(), "lock DBCritical, {}", st.error());
  }
  // Leaves the critical section on every return below, after the last store has been handled. A
  // failure to leave is logged and does not change the result.
  struct Leave {
    utils::ISystemLock& lock;
    ~Leave() {
      if (auto st = utils::LeaveCritical(lock); !st) {
        LOG_ERROR(Log(), "unlock DBCritical, {}", st.error());
      }
    }
  } leave{db_lock_};
  Status destroyed = DestroyVerifierDb();
  if (!destroyed) {
    LOG_ERROR(Log(), "DestroyVerifierDb ({})", destroyed.error());
  } else {
    // The flag is lowered only once the file is gone; after a failed destroy it keeps its value.
    flags_.Unset({utils::kVerifierStoreReady});
  }
  if (keepRandom) return destroyed;
  // Runs even when the verifier store could not be destroyed, so one failure does not keep the
  // other store from being emptied.
  Status emptied = random_.DeleteAllUsers();
  if (!emptied) LOG_ERROR(Log(), "RandomDb DeleteAllUsers ({})", emptied.error());
  // If both steps fail, the caller gets the verifier store's error and the other one is found only
  // in the log.
  return destroyed ? emptied : destroyed;  // wiped only when both are
}

// Leaves wipe_owed_ alone: a partial clean-up neither creates nor settles an owed wipe.
Status StoreCleanUp::CleanUpVDB() { return cleanUpDB(true); }

Status StoreCleanUp::CleanUpRDBAndVDB() {
  Status st = cleanUpDB(false);
  if (!st) {
    LOG_WARN(Log(), "the credential stores are not wiped yet, trying again later");
  } else if (wipe_owed_.load()) {
    LOG_INFO(Log(), "the credential stores are wiped");
  }
  // Any failure counts as owed, including a lock that was not obtained in time.
  wipe_owed_.store(!st.has_value());
  return st;
}

bool StoreCleanUp::WipeOwed() const { return wipe_owed_.load(); }

Result<bool> StoreCleanUp::StoresHoldUsers() {
  auto path = GetVerifierDbPath();
  if (!path) return path.error();
  std::error_code ec;
  // The file alone is enough, even if its table is empty, because a full clean-up would still have
  // to delete it.
  if (fs::exists(*path, ec)) return true;
  std::vector<RandomDbUserCtx> users;
  if (auto st = random_.ListUsers(users); !st) return st.error();
  return !users.empty();
}

}  // namespace q7::db
