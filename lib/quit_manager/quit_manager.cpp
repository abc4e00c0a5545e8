/*
 * Decides at quit time whether a machine needs an administrator switched back on, and does the
 * switching through the user interface object. Track saves account state as JSON through
 * EncodeQuitManager; DoQuit later reads that file back through DecodeQuitManager, so the file, not
 * memory, links the two calls. Inside DoQuit the order is fixed: clean up user settings, collect
 * administrators, stop if one is usable, otherwise enable them and then restore the tracked state.
 * Failures on single accounts are logged and the loops go on.
 */
#include "lib/quit_manager/quit_manager.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "lib/logger/logger.h"
#include "lib/user/user.h"
#include "lib/utils/data_folder.h"
#include "platform/shared_file.h"

namespace q7::quit_manager {
namespace {

namespace fs = std::filesystem;

logger::Logger& Log() { return logger::Component<"lib_quit_manager">(); }

// How an entry reads in the log: the record's fields in braces.
std::string Show(const UserContext& ctx) { return ctx.Enabled ? "{true}" : "{false}"; }

}  // namespace

// Starting from an explicit object makes an empty map encode as {"user_map":{}} rather than null.
// An Administrator recorded as disabled gives {"user_map":{"Administrator":{"enabled":false}}}.
std::string EncodeQuitManager(const QuitManager& record) {
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [name, ctx] : record.UserMap) users[name] = {{"enabled", ctx.Enabled}};
  nlohmann::ordered_json j;
  j["user_map"] = std::move(users);
  return j.dump();
}

Result<QuitManager> DecodeQuitManager(std::string_view text) {
  QuitManager record;
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Error("quit_manager: not a JSON object");
    // A missing or null "user_map" is accepted and gives an empty record, so nothing is restored
    // from it.
    if (auto it = j.find("user_map"); it != j.end() && !it->is_null()) {
      for (const auto& [name, entry] : it->items()) {
        UserContext ctx;
        // A missing "enabled" leaves the default false, while a value of another type, such as
        // "no", throws and rejects the whole text, entries already read included.
        if (auto e = entry.find("enabled"); e != entry.end()) ctx.Enabled = e->get<bool>();
        record.UserMap[name] = ctx;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("quit_manager: {}", e.what());
  }
  return record;
}

// The users and sync objects are held by reference and must outlive the Manager.
Manager::Manager(user_platform::UserInterface& users, utils::ISystemLock& sync,
                 std::function<bool()> stopping, fs::path file,
                 std::chrono::milliseconds lock_timeout)
    : users_(users),
      sync_(sync),
      stopping_(std::move(stopping)),
      file_(std::move(file)),
      lock_timeout_(lock_timeout) {}

Status Manager::Track() {
  if (utils::IsFileExist(file_)) return {};
  QuitManager record;
  bool incomplete = false;
  for (const std::string_view name : kTrackedUsers) {
    auto exists = users_.IsExists(name);
    if (!exists) {
      LOG_ERROR(Log(), "user.IsExists failed {}", exists.error());
      incomplete = true;
      continue;
    }
    // A definite "does not exist" is a valid result: the account is left out of the record and the
    // file is still written. Only a failed query blocks the write.
    if (!*exists) {
      LOG_INFO(Log(), "quit_manager track for {} not exists", name);
      continue;
    }
    auto enabled = users_.GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "user.GetEnabled failed {}", enabled.error());
      incomplete = true;
      continue;
    }
    record.UserMap[std::string(name)] = UserContext{*enabled};
  }
  // The file is written once and never again: a record missing an account only because
  // it could not be read would lose that account's state for good. The next call tries
  // again instead.
  if (incomplete) return Error("quit_manager track incomplete, not written");
  if (auto st = platform::WriteFileAtomic(file_, EncodeQuitManager(record), 0600); !st) return st;
  // Taken only after the file is on disk, so record_ never holds a state that failed to be saved.
  MutexLock lock(m_);
  record_ = std::move(record);
  return {};
}

void Manager::DoQuit() {
  if (auto st = utils::EnterCritical(sync_, lock_timeout_, stopping_); !st) {
    if (Is(st.error(), utils::ErrServiceAborted())) {
      LOG_ERROR(Log(), "lock user.SyncCritical, service aborted");
    } else {
      LOG_ERROR(Log(), "lock user.SyncCritical, {}", st.error());
    }
    return;
  }
  // Built only once the lock is held, so its destructor releases the lock on every later return
  // and never after a failed EnterCritical.
  struct Leave {
    utils::ISystemLock& lock;
    ~Leave() {
      if (auto st = utils::LeaveCritical(lock); !st) {
        LOG_ERROR(Log(), "unlock user.SyncCritical, {}", st.error());
      }
    }
  } leave{sync_};

  auto list = users_.List();
  if (!list.status) {
    LOG_ERROR(Log(), "DoQuit: List failed, {}", list.status.error());
    return;
  }
  for (const auto& name : list.names) {
    if (auto st = users_.CleanupUserSetting(name); !st) {
      LOG_ERROR(Log(), "DoQuit: CleanupUserSetting for {} failed, {}", name, st.error());
    }
  }
  auto admins = getAdmins();
  if (!admins) {
    LOG_ERROR(Log(), "DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  for (const auto& [name, enabled] : *admins) {
    // The service account does not count as a usable administrator. With {diradmin: false, service
    // account: true} the quit goes on; with diradmin true it ends here, after the settings cleanup
    // but with no account enabled or disabled.
    if (enabled && !users_.SameUsername(name, user::kServiceAccountName)) {
      LOG_INFO(Log(), "DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  LOG_INFO(Log(), "DoQuit: There's no enabled admin, do quit");
  enableAdmins(*admins);
  // Must follow enableAdmins, which also enables a tracked Administrator: recorded as false, it
  // goes from disabled to enabled and back to disabled here. In the reverse order it would stay
  // enabled.
  recoverTracked();
}

Result<std::map<std::string, bool>> Manager::getAdmins() {
  std::map<std::string, bool> admins;
  auto list = users_.List();
  if (!list.status) return list.status.error();
  for (const auto& name : list.names) {
    auto is_admin = users_.IsUserInAdminGroup(name);
    if (!is_admin) {
      LOG_ERROR(Log(), "enableAdmins: IsUserInAdminGroup for {} failed, {}", name,
                is_admin.error());
      // An account that cannot be queried is left out of the map, so it neither counts as enabled
      // nor gets enabled later.
      continue;
    }
    if (!*is_admin) continue;
    auto enabled = users_.GetEnabled(name);
    if (!enabled) {
      LOG_ERROR(Log(), "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void Manager::enableAdmins(const std::map<std::string, bool>& admins) {
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    LOG_INFO(Log(), "enableAdmins: re-enable {}", name);
    if (auto st = users_.SetEnabled(name, true); !st) {
      LOG_ERROR(Log(), "enableAdmins: SetEnabled for {} failed, {}", name, st.error());
    }
  }
}

void Manager::recoverTracked() {
  auto text = utils::ReadFileToBytes(file_);
  // Read and decode failures share one error path. It returns before any SetEnabled, so the
  // administrators just enabled stay enabled.
  Result<QuitManager> record = text ? DecodeQuitManager(*text) : Result<QuitManager>(text.error());
  if (!record) {
    LOG_ERROR(Log(), "recoverTracked: ReadFileToStruct failed, {}", record.error());
    return;
  }
  // Held through the loop because the loop iterates record_ itself, so Track's update of record_
  // waits until the SetEnabled calls are done.
  MutexLock lock(m_);
  record_ = std::move(*record);
  for (const auto& [name, ctx] : record_.UserMap) {
    LOG_INFO(Log(), "DoQuitRecover for {}, {}", name, Show(ctx));
    if (auto st = users_.SetEnabled(name, ctx.Enabled); !st) {
      LOG_ERROR(Log(), "DoQuitRecover for {}, {} failed {}", name, Show(ctx), st.error());
    }
  }
}

}  // namespace q7::quit_manager
