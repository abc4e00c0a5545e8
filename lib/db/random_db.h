// The random-key store, "random.db": the directory users' sign-in state as the logon component
// needs it (table "user") and the sealed keys (table "random"). A plain SQLite file; its key
// values are sealed one by one under the master key. The agent writes "user", reads and
// deletes "random" rows, and never changes a stored last_login. One process-wide instance
// (RandomDb()); its handle is a connection pool, so any thread may call it at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/base_db.h"

namespace q7::db {

enum class UserStatus : std::int64_t {
  kUnknown = 0,
  kStaged = 1,
  kActive = 2,
  kDisabled = 3,
  kPasswordPending = 4,
  kPasswordExpired = 5,
};

// The number of a directory status text ("Staged" 1 ... "PasswordExpired" 5, anything else 0).
UserStatus UserStatusFromText(std::string_view text);

enum class EncType : std::int64_t {
  kMaster = 1,  // the r key, sealed under the master key
  kUser = 2,    // a per-user key; its userid matches a row of "user"
};

struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;
  std::string HashMeta;
  UserStatus Status = UserStatus::kUnknown;
  std::int64_t LastLogin = 0;

  void SetStatus(std::string_view text) { Status = UserStatusFromText(text); }
  bool operator==(const RandomDbUserCtx&) const = default;
};

// "user not found": a missing row in GetUser / GetByUserID. Compare with Is().
const Error& ErrUserNotFound();
// "no rows in result set": the cause of a key lookup that found nothing.
const Error& ErrNoRows();

// The statement that creates the current "user" table under `table` (IF NOT EXISTS).
std::string RandomUserTableSql(std::string_view table);

class randomDb : public baseDb {
 public:
  // Opens "random.db" in the data folder. Errors: "failed to init randomeDb (...)".
  Status Init();
  // Opens `path` and creates the schema; a no-op when already open. A file that is not a
  // database of this kind is left untouched and the store stays uninitialised.
  Status InitWithPath(const std::string& path);

  // REPLACE per record; a row that already exists keeps its stored last_login.
  Status InsertUser(std::span<const RandomDbUserCtx> users);
  // The same for records held elsewhere (a large answer is written without copying it).
  Status InsertUser(std::span<const RandomDbUserCtx* const> users);
  // By userID when given, else by username (case-insensitive). Errors: "need to specify
  // userID or username", ErrUserNotFound(), "row error, sql: '...' (...)".
  Status GetUser(std::string_view userID, std::string_view username, RandomDbUserCtx& out);
  // Every row; on a failure while reading, the rows read so far and the failure.
  Status ListUsers(std::vector<RandomDbUserCtx>& out);
  // The user's rows in "user" and in "random", in one transaction.
  Status DeleteUser(std::string_view userID);
  Status DeleteAllUsers();

  // The sealed key of `type` (for kUser: of the user whose username or full name equals
  // `name`, case-insensitive). Errors: "failed to find key, sql '...' (...)" when there is
  // none, "row error, sql: '...' (...)".
  Result<Bytes> randomKey(EncType type, std::string_view name);
  Result<Bytes> RandomKeyByMaster() { return randomKey(EncType::kMaster, {}); }
  Result<Bytes> RandomKeyByUser(std::string_view name) { return randomKey(EncType::kUser, name); }

  // Writes one "random" row. The agent never calls this: the installation program and tests
  // lay the keys down with it.
  Status PutRandomKey(std::string_view userID, std::span<const std::uint8_t> sealed, EncType type,
                      std::string_view algo);

 private:
  std::mutex init_mu_;  // serialises InitWithPath
};

// The process-wide random store.
randomDb& RandomDb();

}  // namespace q7::db
