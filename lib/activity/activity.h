// Activity events (catalogue.h: an account disabled, renamed, signed out, the agent upgraded,
// ...): their recording in the activity store and their upload to the directory on channel
// "log". Events are cached first and uploaded later in batches, so none is lost while the
// agent is offline.
//
// A Recorder works on the store, settings and host name it is given when it is made. Its
// recording functions may be called from any thread (the store serialises itself; the pending
// flag has its own mutex). One uploader (RunUploader) runs per server connection, owned by the
// session supervisor, and ends with the connection's context.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/activity/catalogue.h"
#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"
#include "lib/db/activity_db.h"
#include "lib/protocol/protocol.h"

namespace q7::websocket {
class conversation;
}
namespace q7::utils {
class FlagWatcher;
class Settings;
}  // namespace q7::utils

namespace q7::activity {

// The agent's own version text, recorded once per new version by UpdateIfAgentUpgraded.
inline constexpr std::string_view kAgentVersion = "1.0.0-00386";
// The setting that holds the version of the last start.
inline constexpr std::string_view kAgentVersionKey = "agent_version";

// The most records one upload carries, and the pause after every upload.
inline constexpr int kBatchLimit = 100;
inline constexpr std::chrono::milliseconds kUploadPeriod = std::chrono::seconds(60);

// The record as the directory receives it: level name, milliseconds since the epoch, actor and
// the finished sentence. Fails for an unknown event key or a failed substitution.
Result<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& record);

// A boolean behind its own mutex. Fetch holds the mutex while its function runs, so a Set
// from another thread lands after the fetched value.
class atomicSetter {
 public:
  explicit atomicSetter(bool value = false) : value_(value) {}
  void Set(bool value);
  bool Get() const;
  // Calls `fn` under the mutex; stores its value unless it failed.
  void Fetch(const std::function<Result<bool>()>& fn);
  // True as soon as the value is true (checked every `poll`); false when `ctx` ends first.
  bool Wait(const Context& ctx, std::chrono::milliseconds poll = std::chrono::seconds(1)) const;

 private:
  mutable Mutex m_;
  bool value_ Q7_GUARDED_BY(m_) = false;
};

// The activity log of one store: records events in it and uploads them from it.
class Recorder {
 public:
  // `store` is opened by its owner before the first record; `settings` keeps the version of
  // the last start; `host_name` names this machine in the agent's own events. All three must
  // outlive the recorder.
  Recorder(db::activityDb& store, utils::Settings& settings, std::string host_name);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stores one record and raises the pending flag (also when storing failed, which is logged).
  void AddToCache(std::uint64_t id, int level, db::TimePoint time, std::string actor,
                  std::string event, std::vector<std::string> display_args);

  // The events the agent records itself: now, level info, actor "system".
  void AddUserEnabled(std::string_view name);
  void AddUserDisabled(std::string_view name);
  void AddUserRenamed(std::string_view old_name, std::string_view new_name);
  void AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege,
                               std::string_view new_privilege);
  void AddUserSignedOut(std::string_view name);
  void AddAgentApproved();
  void AddAgentUpgraded(std::string_view version);

  // Records "agent_upgraded" once per new agent version (also on a first start). Called once
  // during service start.
  void UpdateIfAgentUpgraded();

  // The pending flag: the store may hold records not uploaded yet. Raised when the recorder is
  // made, since records cached before a restart are waiting in the store.
  atomicSetter& Pending() { return pending_; }

  // Uploads one batch: converts the records (ones that cannot be converted are logged and left
  // out), sends the list on channel "log" and waits until its frame was written, then deletes
  // every listed record. A batch that did not leave (the conversation ended, `ctx` ended, the
  // write failed) keeps its records and raises the pending flag. Returns whether it was
  // written. Sent on `conversation`.
  bool UploadActivity(websocket::conversation& conversation,
                      std::span<const db::ActivityCtx> records, const Context& ctx);

  // The uploader thread's body: while `ctx` lives, waits for the server connection (`flags`)
  // and for pending records, sends at most kBatchLimit of them, then pauses `period` (the
  // service gives kUploadPeriod) and uploads on `conversation`. Counts itself out of `wg`
  // when it ends.
  void RunUploader(WaitGroup& wg, const Context& ctx, std::chrono::milliseconds period,
                   websocket::conversation& conversation, utils::FlagWatcher& flags);

 private:
  void addSystemEvent(std::string_view event, std::vector<std::string> args);

  // Constant after construction.
  db::activityDb& store_;
  utils::Settings& settings_;
  const std::string host_;
  atomicSetter pending_{true};
};

}  // namespace q7::activity
