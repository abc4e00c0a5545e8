// The verifier store, "data/verifier.db": one UserCtx per directory user (SRP verifier, salt,
// account data). Protected either by SQLCipher with the r key ("agent" mode) or by file
// encryption that only the service account can open ("system" mode), chosen by the setting
// "file_protection". Every operation runs on one dedicated connection that serves one caller at
// a time, so the synchronisation and IPC threads may share the store. The process-wide instance
// (VerifierDb()) is dropped by DestroyVerifierDb; callers hold the shared pointer for a call.
// This file also owns DBCritical and the whole-database clean-ups (StoreCleanUp).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/crypto/protector.h"
#include "lib/db/base_db.h"
#include "lib/user/context/context.h"
#include "lib/utils/syslock.h"

namespace q7::utils {
class FlagWatcher;
class Settings;
}  // namespace q7::utils

namespace q7::db {

using user::context::UserCtx;

inline constexpr std::string_view kFileProtectionKey = "file_protection";
inline constexpr std::string_view kProtectionAgent = "agent";
inline constexpr std::string_view kProtectionSystem = "system";

// The data folder joined with "data/verifier.db".
Result<std::filesystem::path> GetVerifierDbPath();

// A rename of a local account that the store already records: the account holding `Sid`
// (called `OldName` when it was recorded) is to be called `NewName`. It is written in the same
// transaction as the user row that carries the new name and deleted once the account bears
// that name, so a process that ends in between leaves it for the next pass to finish: the
// row and its account never disagree for good. The SID follows the account through renames
// that other users' renames force on it.
struct PendingRename {
  std::int64_t ID = 0;  // recording order, set by the store
  std::string UserID;
  std::string Sid;
  std::string OldName;
  std::string NewName;
};

class verifierDb : public baseDb {
 public:
  // `settings` names the protection mode ("file_protection") of every open; it outlives the
  // store.
  explicit verifierDb(utils::Settings& settings) : settings_(settings) {}

  // Opens GetVerifierDbPath() with the r key held by `key`. Errors: "failed to init verifierDb
  // (...)" and the failures of InitWithPath.
  Status Init(crypto::Protector& key);
  // ":memory:" paths open an unprotected in-memory store; other paths use the mode named by
  // "file_protection" ("agent" when unreadable).
  Status InitWithPath(crypto::Protector& key, const std::string& path);

  Status Insert(std::span<const UserCtx> users);  // REPLACE: a username clash replaces that row
  // The same for records held elsewhere (a large answer is written without copying it).
  Status Insert(std::span<const UserCtx* const> users);
  // The rows and the renames that go with them, in one transaction.
  Status Insert(std::span<const UserCtx* const> users, std::span<const PendingRename> renames);
  Status Delete(std::span<const UserCtx> users);  // by UserID
  Status DeleteAll();                             // the pending renames too
  // The renames recorded and not yet finished, in recording order.
  Status ListPendingRenames(std::vector<PendingRename>& out);
  Status DeletePendingRename(std::int64_t id);
  // All rows when `userID` is empty; on a failure while reading, the rows read so far and
  // the failure.
  Status Get(std::string_view userID, std::vector<UserCtx>& out);
  // Exactly one row, else ErrUserNotFound().
  Result<UserCtx> GetByUserID(std::string_view userID);
  Status ListUsers(std::vector<UserCtx>& out);
  // The number of rows, without reading any of them.
  Result<std::int64_t> Count();

 private:
  Status initInstance(std::string_view connection_text, const std::string& path);
  Status initPathWithAgentProtection(crypto::Protector& key, const std::string& path);
  Status initPathWithSystemProtection(crypto::Protector& key, const std::string& path);

  friend Status DestroyVerifierDb();
  utils::Settings& settings_;
  std::mutex init_mu_;  // serialises the opening of the store
};

// The process-wide verifier store, on the process's settings, created on first use.
std::shared_ptr<verifierDb> VerifierDb();

// Closes the store, deletes its file (and any journal beside it) and drops the instance so the
// next VerifierDb() is a fresh one. A missing file counts as deleted.
Status DestroyVerifierDb();

// The system-wide critical section "Q7IdentityAgentDBSync" that serialises whole-database
// clean-ups with the synchronisation code.
utils::ISystemLock& DBCritical();

class randomDb;

// The whole-database clean-ups of the credential stores, under DBCritical: CleanUpVDB destroys
// the verifier store (and lowers the verifier-store-ready flag), CleanUpRDBAndVDB that and
// empties both tables of the random-key store. It also keeps whether a removal's wipe is still
// owed. Given the random-key store, DBCritical, the agent-state flags and the stop test when
// made; they outlive it. Any thread may call it; the owed wipe is an atomic.
class StoreCleanUp {
 public:
  StoreCleanUp(randomDb& random, utils::ISystemLock& db_lock, utils::FlagWatcher& flags,
               std::function<bool()> stopping);
  StoreCleanUp(const StoreCleanUp&) = delete;
  StoreCleanUp& operator=(const StoreCleanUp&) = delete;

  // When DBCritical cannot be had within 5 seconds (or the service is stopping) nothing is
  // cleaned and that failure is returned ("lock DBCritical, ...").
  Status CleanUpVDB();
  Status CleanUpRDBAndVDB();

  // True from a failed CleanUpRDBAndVDB until one succeeds: the credential stores still hold
  // what a removal must wipe, and whoever runs periodic work tries again.
  bool WipeOwed() const;

  // True when the credential stores hold anything CleanUpRDBAndVDB removes: the verifier file,
  // or users in the random-key store (which must be open).
  Result<bool> StoresHoldUsers();

 private:
  Status cleanUpDB(bool keepRandom);

  // Constant after construction.
  randomDb& random_;
  utils::ISystemLock& db_lock_;
  utils::FlagWatcher& flags_;
  const std::function<bool()> stopping_;

  std::atomic<bool> wipe_owed_{false};
};

}  // namespace q7::db
