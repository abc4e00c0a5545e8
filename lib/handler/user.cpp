#include "lib/handler/user.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/activity/activity.h"
#include "lib/base/bytes.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/handler/locks.h"
#include "lib/handler/log.h"
#include "lib/handler/renames.h"
#include "lib/logger/batch.h"
#include "lib/login_manager/login_manager.h"
#include "lib/protocol/protocol.h"
#include "lib/user/user.h"
#include "lib/websocket/conversation.h"

namespace q7::handler {

namespace {

using db::UserCtx;

// Releases the waiting logins of one answer part when it goes out of scope: latest entry
// first, so the releases happen after every entry was applied, whatever the way out.
// Entries name a forbidden user, or point at an answer's user (which must outlive this).
// Nobody waits for most users of an answer, so each release first asks whether any login
// waits at all, and leaves the user's record alone when none does.
class PendingReleases {
 public:
  explicit PendingReleases(login_manager::ILoginManager& logins) : logins_(logins) {}
  void AddForbidden(std::string username) { items_.push_back({std::move(username), nullptr}); }
  void AddValid(const UserCtx& user) { items_.push_back({{}, &user}); }
  ~PendingReleases() {
    auto& logins = logins_;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (logins.Pending() == 0) continue;
      if (it->valid != nullptr) {
        logins.Done(*it->valid, /*forbidden=*/false);
      } else {
        UserCtx released;
        released.Username = it->forbidden_name;
        logins.Done(released, /*forbidden=*/true);
      }
    }
  }

 private:
  struct Item {
    std::string forbidden_name;
    const UserCtx* valid;
  };
  login_manager::ILoginManager& logins_;
  std::vector<Item> items_;
};

bool PasswordChanged(const UserCtx& stored, const UserCtx& u) {
  return stored.SrpSalt != u.SrpSalt || stored.SrpVerifier != u.SrpVerifier;
}

// Returns the identifiers of the users it removed from the stores; `stopped` is set when the
// service began stopping before every entry was handled (the `valid_after` valid users of the
// answer are then left too).
std::unordered_set<std::string> HandleInvalidUsers(const SyncEnv& env,
                                                   const std::vector<std::string>& entries,
                                                   std::string_view id_type,
                                                   const std::vector<UserCtx>& stored,
                                                   PendingReleases& releases,
                                                   std::size_t valid_after, bool& stopped) {
  std::unordered_set<std::string> removed;
  const bool by_name = id_type == protocol::kIDTypeUsername;
  auto& users = env.users;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each entry removes one user with its own store writes: a stop may come between any two.
    if (i > 0 && internal::Stopping(env, "user answer", i, entries.size() - i + valid_after)) {
      stopped = true;
      break;
    }
    const auto& entry = entries[i];
    std::string name = by_name ? entry : std::string();
    const UserCtx* match = nullptr;
    for (const auto& s : stored) {
      const bool hit = by_name ? users.SameUsername(s.Username, entry)
                               : id_type == protocol::kIDTypeID && s.UserID == entry;
      if (hit) match = &s;  // the last in database order counts
    }
    if (match != nullptr) name = match->Username;
    if (!name.empty()) releases.AddForbidden(name);
    if (match == nullptr && id_type == protocol::kIDTypeID) {
      // The directory no longer has a user the verifier store lacks: a random-key record of
      // it can only be the half an apply cut short left behind, and goes too.
      if (auto st = env.random.DeleteUser(entry); !st) {
        LOG_ERROR(Log(), "RandomDb Delete failed {} {}", entry, st.error());
      }
    }
    if (match == nullptr || user::IsExcludedAccount(env.users, name)) continue;

    LOG_INFO(Log(), "Remove account {} from db", name);
    if (auto st = env.verifier()->Delete(std::span(match, 1)); !st) {
      LOG_ERROR(Log(), "VerifierDb Delete failed {} {}", name, st.error());
      continue;
    }
    removed.insert(match->UserID);
    if (auto st = env.random.DeleteUser(match->UserID); !st) {
      LOG_ERROR(Log(), "RandomDb Delete failed {} {}", match->UserID, st.error());
      continue;
    }
    auto exists = users.IsExists(name);
    if (!exists) {
      LOG_ERROR(Log(), "user.IsExists {} {}", name, exists.error());
      continue;
    }
    if (!*exists) continue;
    if (auto st = users.Logout(name); !st) {
      if (!Is(st.error(), user::ErrorDupLogout())) {
        LOG_ERROR(Log(), "user.Logout {} {}", name, st.error());
        continue;
      }
    } else {
      env.activity.AddUserSignedOut(name);
    }
    auto enabled = users.GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "user.GetEnabled {} {}", name, enabled.error());
      continue;
    }
    if (*enabled) {
      if (auto st = users.SetEnabled(name, false); !st) {
        LOG_ERROR(Log(), "user.SetEnabled {} {}", name, st.error());
      } else {
        env.activity.AddUserDisabled(name);
      }
    }
  }
  return removed;
}

bool IsNeedLogout(user_platform::UserInterface& users, bool known, const UserCtx& stored,
                  const UserCtx& u) {
  if (known && PasswordChanged(stored, u)) {
    LOG_INFO(Log(), "{} password changed", u.Username);
    return true;
  }
  if (u.UserStatus != "Active") {
    LOG_INFO(Log(), "{} status not active", u.Username);
    return true;
  }
  auto local = users.GetPrivilege(u.Username);
  if (!local) {
    LOG_ERROR(Log(), "user.GetPrivilege '{}' ({})", u.Username, local.error());
    return false;
  }
  if (IsPrivilegeLower(*local, u.Privilege)) {
    LOG_INFO(Log(), "{} privilege lower {} => {}", u.Username, *local, u.Privilege);
    return true;
  }
  return false;
}

Status ModifyUserAndNotify(user_platform::UserInterface& users, activity::Recorder& activity,
                           bool known, const UserCtx& next, const UserCtx& stored) {
  const std::string& name = next.Username;
  if (IsNeedLogout(users, known, stored, next)) {
    if (auto st = users.Logout(name); !st) {
      if (!Is(st.error(), user::ErrorDupLogout())) {
        LOG_ERROR(Log(), "user.Logout {} ({})", name, st.error());
        return st.error();
      }
    } else {
      activity.AddUserSignedOut(name);
    }
  }
  auto privilege = users.GetPrivilege(name);
  if (!privilege) {
    LOG_ERROR(Log(), "user.GetPrivilege {} ({})", name, privilege.error());
    return privilege.error();
  }
  auto enabled = users.GetEnabled(name);
  if (!enabled) {
    LOG_ERROR(Log(), "user.GetEnabled '{}' ({})", name, enabled.error());
    return enabled.error();
  }
  if (auto st = users.Modify(next); !st) {
    LOG_ERROR(Log(), "Update account (Modify) failed {}, {}", name, st.error());
    return st.error();
  }
  if (*enabled != next.IsEnabled()) {
    if (*enabled) {
      activity.AddUserDisabled(name);
    } else {
      activity.AddUserEnabled(name);
    }
  }
  if (*privilege != next.Privilege)
    activity.AddUserPrivilegeChanged(name, *privilege, next.Privilege);
  return {};
}

// The local accounts, looked up without asking the account store for every user of a large
// answer. Falls back to IsExists when the listing fails; refreshed after every rename.
class LocalAccounts {
 public:
  explicit LocalAccounts(user_platform::UserInterface& users) : users_(users) { Refresh(); }
  void Refresh() {
    ascii_.clear();
    other_.clear();
    auto names = users_.List();
    listed_ = names.status.has_value();
    if (!listed_) return;
    for (auto& n : names.names) {
      if (IsAscii(n)) {
        ascii_.insert(AsciiLower(n));
      } else {
        other_.push_back(std::move(n));
      }
    }
  }
  // False when the listing failed and every lookup asks the account store.
  bool Listed() const { return listed_; }
  Result<bool> Exists(std::string_view name) const {
    if (!listed_) return users_.IsExists(name);
    if (IsAscii(name) && ascii_.contains(AsciiLower(name))) return true;
    for (const auto& n : other_) {
      if (users_.SameUsername(n, name)) return true;
    }
    if (!IsAscii(name)) {
      for (const auto& n : ascii_) {
        if (users_.SameUsername(n, name)) return true;
      }
    }
    return false;
  }

 private:
  static bool IsAscii(std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }
  user_platform::UserInterface& users_;
  bool listed_ = false;
  std::unordered_set<std::string> ascii_;  // lower-cased ASCII names
  std::vector<std::string> other_;         // names with other characters
};

// One valid user of an answer, between the store writes and the account changes.
struct Planned {
  const UserCtx* info = nullptr;  // the answer's user, as prepareCtxFromUserInfo makes it
  bool known = false;
  const UserCtx* stored = nullptr;  // the stored row when known (the listing outlives the plan)
  db::RandomDbUserCtx record;
  bool written = true;
  // The stored rows already hold exactly what would be written: writing them again would
  // change nothing, so the write is left out.
  bool random_current = false;
  bool verifier_current = false;
  // What a renamed user's account needs: a rename recorded with its rows (`rename`), nothing
  // because no account bears the stored name, or nothing because looking it up failed (the
  // user then ends after its rows, as a failed rename ends it).
  enum class Move { kNone, kRecorded, kNoAccount, kLookupFailed };
  Move move = Move::kNone;
  db::PendingRename rename;
};

// Writes the random-key records (or the verifier records) of every planned user still
// `written`: in one transaction when it succeeds; otherwise user by user, so a failure skips
// only the user it belongs to.
template <class Write>
void WriteRows(std::span<Planned> plan, bool Planned::*current, const Write& write,
               std::string_view failure) {
  std::vector<Planned*> todo;
  todo.reserve(plan.size());
  for (auto& p : plan) {
    if (p.written && !(p.*current)) todo.push_back(&p);
  }
  if (todo.empty() || write(std::span<Planned* const>(todo))) return;
  for (Planned* p : todo) {
    if (auto st = write(std::span<Planned* const>(&p, 1)); !st) {
      LOG_ERROR(Log(), "{} ({})", failure, st.error());
      p->written = false;
    }
  }
}

// The verifier rows of `batch` with the renames they record, in one transaction.
Status WriteVerifierRows(db::verifierDb& verifier, std::span<Planned* const> batch) {
  std::vector<const UserCtx*> rows;
  std::vector<db::PendingRename> renames;
  rows.reserve(batch.size());
  for (const Planned* p : batch) {
    rows.push_back(p->info);
    if (p->move == Planned::Move::kRecorded) renames.push_back(p->rename);
  }
  return verifier.Insert(rows, renames);
}

// Gives every recorded rename of `batch` the store's ID of its record, so that finishing it
// deletes the record (records of one user are taken in recording order).
void TakeRenameIDs(db::verifierDb& verifier, std::span<Planned> batch) {
  bool any = false;
  for (const auto& p : batch) any = any || (p.written && p.move == Planned::Move::kRecorded);
  if (!any) return;
  std::vector<db::PendingRename> pending;
  if (auto st = verifier.ListPendingRenames(pending); !st) {
    // The renames still happen; their records are finished (and deleted) by the next pass.
    LOG_ERROR(Log(), "list pending renames ({})", st.error());
    return;
  }
  for (auto& p : batch) {
    if (!p.written || p.move != Planned::Move::kRecorded) continue;
    for (auto& r : pending) {
      if (r.ID != 0 && r.UserID == p.rename.UserID && r.NewName == p.rename.NewName) {
        p.rename.ID = std::exchange(r.ID, 0);
        break;
      }
    }
  }
}

// Writes one batch of planned users to both stores and applies it to the local accounts.
void ApplyBatch(const SyncEnv& env, std::span<Planned> batch, LocalAccounts& local) {
  WriteRows(
      batch, &Planned::random_current,
      [&env](std::span<Planned* const> rows) {
        std::vector<const db::RandomDbUserCtx*> records;
        records.reserve(rows.size());
        for (const Planned* p : rows) records.push_back(&p->record);
        return env.random.InsertUser(records);
      },
      "fail to insert into random db");
  const auto verifier = env.verifier();
  WriteRows(
      batch, &Planned::verifier_current,
      [&verifier](std::span<Planned* const> rows) { return WriteVerifierRows(*verifier, rows); },
      "fail to insert into verifier db");
  TakeRenameIDs(*verifier, batch);

  // The two lines most users of a large answer get are gathered and written a batch at a
  // time; the batch is flushed before every step that may log by itself, so the file keeps
  // the order of events.
  logger::LineBatch lines(Log());
  for (const auto& p : batch) {
    if (!p.written) continue;
    const UserCtx& u = *p.info;
    LOG_INFO_BATCH(lines, "Insert '{}' into db done", u.Username);
    if (p.move != Planned::Move::kNone) {
      lines.Flush();
      if (p.move == Planned::Move::kLookupFailed) continue;
      if (p.move == Planned::Move::kNoAccount) {
        LOG_INFO(Log(), "'{}' not exist locally, not need to rename to {}", p.stored->Username,
                 u.Username);
      } else {
        auto st = internal::FinishRename(env, p.rename);
        local.Refresh();
        if (!st) continue;
      }
    }
    if (!local.Listed()) lines.Flush();
    auto exists = local.Exists(u.Username);
    if (!exists) {
      lines.Flush();
      LOG_ERROR(Log(), "user.IsExists {} ({})", u.Username, exists.error());
      continue;
    }
    if (*exists) {
      lines.Flush();
      (void)ModifyUserAndNotify(env.users, env.activity, p.known, u, *p.stored);
    } else {
      LOG_INFO_BATCH(lines, "'{}' not exist locally, no need to modify", u.Username);
    }
  }
}

// Decides how a known user whose name changes reaches its account: by the SID the account
// had before this answer changed anything (`sids`, filled per user), so that the renames of
// one answer follow each account wherever another user's rename moved it.
void PlanMove(user_platform::UserInterface& users, Planned& p,
              std::unordered_map<std::string_view, std::optional<std::string>>& sids) {
  const UserCtx& u = *p.info;
  auto it = sids.find(u.UserID);
  if (it == sids.end()) {
    auto sid = users.AccountSid(p.stored->Username);
    if (!sid) {
      LOG_ERROR(Log(), "user.IsExists {} ({})", p.stored->Username, sid.error());
      p.move = Planned::Move::kLookupFailed;
      return;
    }
    it = sids.emplace(u.UserID, std::move(*sid)).first;
  }
  if (!it->second) {
    p.move = Planned::Move::kNoAccount;
    return;
  }
  p.move = Planned::Move::kRecorded;
  p.rename = {0, u.UserID, *it->second, p.stored->Username, u.Username};
}

// Applies the valid users in batches, looking at the service context between batches: when
// the service is stopping, the users not yet applied are left for the next pass.
void HandleValidUsers(const SyncEnv& env, const std::vector<UserCtx>& users,
                      const std::vector<UserCtx>& stored, PendingReleases& releases) {
  std::unordered_map<std::string_view, const UserCtx*> known;
  for (const auto& s : stored) known[s.UserID] = &s;

  // The random-key records as they are, read once; a failed listing reads them one by one.
  std::optional<std::unordered_map<std::string, db::RandomDbUserCtx>> records;
  if (std::vector<db::RandomDbUserCtx> rows; env.random.ListUsers(rows)) {
    records.emplace();
    for (auto& r : rows) records->emplace(r.UserID, std::move(r));
  }

  // The SIDs of the accounts the renamed users had before this answer (nullopt: none).
  std::unordered_map<std::string_view, std::optional<std::string>> sids;
  std::vector<Planned> plan;
  plan.reserve(users.size());
  for (const auto& u : users) {
    releases.AddValid(u);
    if (user::IsExcludedAccount(env.users, u.Username)) continue;
    static const UserCtx kNone;
    Planned p;
    p.info = &u;
    p.stored = &kNone;
    if (auto it = known.find(u.UserID); it != known.end()) {
      p.known = true;
      p.stored = it->second;
    }
    if (p.known && !env.users.SameUsername(p.stored->Username, u.Username))
      PlanMove(env.users, p, sids);
    bool dirty = !p.known;
    if (p.known && PasswordChanged(*p.stored, u)) {
      LOG_INFO(Log(), "{} password changed", u.Username);
      dirty = true;
    }
    if (!dirty) {
      // A stored mark stays set, and the last sign-in time is carried over.
      db::RandomDbUserCtx read;
      const db::RandomDbUserCtx* old = nullptr;
      if (records) {
        if (auto it = records->find(u.UserID); it != records->end()) old = &it->second;
      } else if (auto st = env.random.GetUser(u.UserID, {}, read); st) {
        old = &read;
      } else if (!Is(st.error(), db::ErrUserNotFound())) {
        LOG_ERROR(Log(), "Failed to GetUser {}", st.error());
        LOG_ERROR(Log(), "fail to insert into random db ({})", st.error());
        continue;
      }
      if (old != nullptr) {
        dirty = old->PwDirty;
        p.record.LastLogin = old->LastLogin;
      }
    }
    const db::RandomDbUserCtx* current_record = nullptr;
    if (records) {
      if (auto it = records->find(u.UserID); it != records->end()) current_record = &it->second;
    }
    p.record.UserID = u.UserID;
    p.record.Username = u.Username;
    p.record.FullName = u.DisplayName;
    p.record.PwDirty = dirty;
    p.record.HashType = u.HashType;
    p.record.HashMeta = u.HashMeta;
    p.record.SetStatus(u.UserStatus);
    // Equal rows mean the same user id already holds this name, so no other row would be
    // replaced either. (The store keeps a stored last_login whatever is written.)
    p.random_current = current_record && *current_record == p.record;
    p.verifier_current = p.known && *p.stored == u;
    plan.push_back(std::move(p));
    // A user listed again later in the answer finds what this entry wrote, as it would if
    // the answer were applied one user at a time.
    known[u.UserID] = &u;
  }
  if (plan.empty()) return;

  LocalAccounts local(env.users);
  const std::span<Planned> all(plan);
  for (std::size_t done = 0; done < all.size();) {
    if (done > 0 && internal::Stopping(env, "user answer", done, all.size() - done)) return;
    const std::size_t n = std::min(internal::kApplyBatch, all.size() - done);
    ApplyBatch(env, all.subspan(done, n), local);
    done += n;
  }
}

Status QueueGetUsers(websocket::conversation& conversation, std::string_view id_type,
                     std::string id, std::int64_t version) {
  protocol::GetUsers q;
  q.IDType = std::string(id_type);
  q.Users.push_back({std::move(id), version});
  auto st = conversation.BufferResponse(protocol::kChannelUser, q);
  if (!st) LOG_ERROR(Log(), "Failed to buffer response '{}'", st.error());
  return st;
}

}  // namespace

bool IsPrivilegeLower(std::string_view local, std::string_view directory) {
  if (local == "administrator") return directory == "sudo" || directory == "general";
  if (local == "sudo" || local == "local_admin") return directory == "general";
  return false;
}

void User::Handle(std::string_view data) {
  auto infos = protocol::Decode<protocol::UserInfos>(data);
  if (!infos) {
    LOG_ERROR(Log(), "fail to parse user ({})", infos.error());
    return;
  }
  internal::CriticalSections locks(env_, /*with_sync=*/true);
  if (!locks.Held()) return;
  internal::FinishPendingRenames(env_);
  std::vector<UserCtx> stored;
  if (auto st = env_.verifier()->ListUsers(stored); !st) {
    LOG_ERROR(Log(), "fail to ListUsers ({})", st.error());
    return;
  }
  // The valid users as prepareCtxFromUserInfo makes them, made once (the answer's texts move
  // into them) and used for the stores, the accounts and the releases alike.
  std::vector<UserCtx> valid;
  valid.reserve(infos->Users.size());
  for (auto& u : infos->Users) valid.push_back(protocol::prepareCtxFromUserInfo(std::move(u)));
  // Waiting logins are released once the whole answer is applied, while the locks are still
  // held: the invalid entries' first, then the valid users', latest first within each.
  PendingReleases valid_releases(env_.logins);
  PendingReleases invalid_releases(env_.logins);
  std::vector<std::string> invalid = infos->NotFound;
  invalid.insert(invalid.end(), infos->Forbidden.begin(), infos->Forbidden.end());
  bool stopped = false;
  const auto removed = HandleInvalidUsers(env_, invalid, infos->IDType, stored, invalid_releases,
                                          infos->Users.size(), stopped);
  if (stopped) return;
  std::erase_if(stored, [&](const UserCtx& u) { return removed.contains(u.UserID); });
  HandleValidUsers(env_, valid, stored, valid_releases);
}

void UserChange::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::UserChangeMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse user change: {}", msg.error());
    return;
  }
  internal::CriticalSections locks(env_, /*with_sync=*/false);
  if (!locks.Held()) return;
  auto found = env_.verifier()->GetByUserID(msg->UserID);
  if (found) {
    (void)QueueGetUsers(env_.conversation, protocol::kIDTypeID, found->UserID, found->Version);
    return;
  }
  if (!Is(found.error(), db::ErrUserNotFound())) {
    LOG_ERROR(Log(), "GetByUserID failed {}", found.error());
    return;
  }
  if (user::IsExcludedAccount(env_.users, msg->Username)) return;
  auto exists = env_.users.IsExists(msg->Username);
  if (!exists) {
    LOG_ERROR(Log(), "user IsExists failed {}", exists.error());
    return;
  }
  if (!*exists) return;
  (void)QueueGetUsers(env_.conversation, protocol::kIDTypeUsername, msg->Username, 0);
}

void GroupChange::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::GroupChangeMessage>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse group change: {}", msg.error());
    return;
  }
  if (!SyncService) return;
  if (auto st = SyncService->SyncUser(false); !st)
    LOG_ERROR(Log(), "Fail to do Sync, {}", st.error());
}

}  // namespace q7::handler
