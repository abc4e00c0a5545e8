// Administrator recovery when the agent leaves a machine. Track records, once in the life of
// an installation, whether the built-in "Administrator" was enabled (the "quit_manager" file
// in the data folder); DoQuit, when no administrator other than the agent's service account
// is enabled, enables every administrator and puts the tracked account back in its recorded
// state. DoQuit holds the user-sync lock for its whole run. A Manager may be used from any
// thread; its in-memory record is guarded by its mutex.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/user/platform/user_interface.h"
#include "lib/utils/syslock.h"

namespace q7::quit_manager {

// The accounts whose state Track records.
inline constexpr std::array<std::string_view, 1> kTrackedUsers = {"Administrator"};

// JSON {"enabled": bool}.
struct UserContext {
  bool Enabled = false;
};

// JSON {"user_map": {name: UserContext}}: the tracked accounts that existed when tracked.
struct QuitManager {
  std::map<std::string, UserContext> UserMap;
};

std::string EncodeQuitManager(const QuitManager& record);
Result<QuitManager> DecodeQuitManager(std::string_view json);

class Manager {
 public:
  // `file` is the quit-manager file; `lock_timeout` bounds the wait for `sync`, which
  // `stopping` (the service's stop test) ends early.
  Manager(user_platform::UserInterface& users, utils::ISystemLock& sync,
          std::function<bool()> stopping, std::filesystem::path file,
          std::chrono::milliseconds lock_timeout = std::chrono::seconds(5));

  // Records the tracked accounts unless the file exists already.
  Status Track();
  // Makes sure an administrator is enabled; failures are logged, never returned.
  void DoQuit();

 private:
  // Administrator accounts and whether each is enabled.
  Result<std::map<std::string, bool>> getAdmins();
  void enableAdmins(const std::map<std::string, bool>& admins);
  void recoverTracked();

  // Constant after construction.
  user_platform::UserInterface& users_;
  utils::ISystemLock& sync_;
  const std::function<bool()> stopping_;
  const std::filesystem::path file_;
  const std::chrono::milliseconds lock_timeout_;

  Mutex m_;
  QuitManager record_ Q7_GUARDED_BY(m_);
};

}  // namespace q7::quit_manager
