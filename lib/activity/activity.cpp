/*
 * Turns recorded events into stored rows and stored rows into batches sent over a server
 * connection. The recording functions end in AddToCache, which stores an event key with its
 * arguments; the sentence is built by ToMessage at upload time. RunUploader, on its own thread,
 * waits for a connection and for the pending flag, lists a batch under the flag's mutex and hands
 * it to UploadActivity, which sends and then deletes. The pending flag is the only signal between
 * recording threads and the uploader, so a record must be in the store before the flag is raised.
 */
#include "lib/activity/activity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::activity {

namespace {

logger::Logger& Log() { return logger::Component<"lib_activity_service">(); }

// A level outside the three known ones, such as 3 or -1, gives an empty name rather than an error,
// so the record is still sent.
std::string_view LevelName(int level) {
  switch (level) {
    case kLevelInfo: return "info";
    case kLevelWarning: return "warning";
    case kLevelError: return "error";
    default: return "";
  }
}

// How much of a record's event key the log shows.
constexpr int kLoggedEventBytes = 64;

}  // namespace

Result<protocol::ActivityMessage> ToMessage(const db::ActivityCtx& record) {
  const std::string_view* tmpl = Template(record.Event);
  if (tmpl == nullptr)
    return Errorf("unknown activity event '{:.{}}'", record.Event, kLoggedEventBytes);
  auto sentence = ReplaceWithArgs(*tmpl, record.DisplayArgs);
  if (!sentence) return sentence.error();
  protocol::ActivityMessage m;
  m.Level = std::string(LevelName(record.Level));
  // Anything finer than a millisecond is cut off, not rounded: 1.2349 s after the epoch becomes
  // 1234.
  m.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.LogTime.time_since_epoch())
          .count();
  m.Actor = record.Actor;
  m.Event = std::move(*sentence);
  return m;
}

Recorder::Recorder(db::activityDb& store, utils::Settings& settings, std::string host_name)
    : store_(store), settings_(settings), host_(std::move(host_name)) {}

void Recorder::addSystemEvent(std::string_view event, std::vector<std::string> args) {
  AddToCache(0, kLevelInfo, std::chrono::system_clock::now(), "system", std::string(event),
             std::move(args));
}

void Recorder::AddToCache(std::uint64_t id, int level, db::TimePoint time, std::string actor,
                          std::string event, std::vector<std::string> display_args) {
  db::ActivityCtx record;
  record.ID = id;
  record.Level = level;
  record.LogTime = time;
  record.Actor = std::move(actor);
  record.Event = std::move(event);
  record.DisplayArgs = std::move(display_args);
  if (auto st = store_.InsertActivityCache(std::span(&record, 1)); !st) {
    LOG_ERROR(Log(), "InsertActivityCache: {}", st.error());
  }
  // Raised after the insert: the other way round, the uploader could list an empty store and lower
  // the flag just before the record arrives, leaving it unsent until the next event.
  pending_.Set(true);
}

void Recorder::AddUserEnabled(std::string_view name) {
  addSystemEvent(kUserEnabled, {std::string(name), host_});
}

void Recorder::AddUserDisabled(std::string_view name) {
  addSystemEvent(kUserDisabled, {std::string(name), host_});
}

// The order of arguments is the placeholder numbering of the event's template: "[0] has been
// renamed to [1] on [2]." takes old name, new name, host.
void Recorder::AddUserRenamed(std::string_view old_name, std::string_view new_name) {
  addSystemEvent(kUserRenamed, {std::string(old_name), std::string(new_name), host_});
}

// Privileges are made readable before storing, so the row holds "admin" where the caller passed
// "AdMinistrator".
void Recorder::AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege,
                                       std::string_view new_privilege) {
  addSystemEvent(kUserPrivilegeChanged, {std::string(name), ToReadablePrivilege(old_privilege),
                                         ToReadablePrivilege(new_privilege), host_});
}

void Recorder::AddUserSignedOut(std::string_view name) {
  addSystemEvent(kUserSignedOut, {std::string(name), host_});
}

void Recorder::AddAgentApproved() { addSystemEvent(kAgentApproved, {host_}); }

void Recorder::AddAgentUpgraded(std::string_view version) {
  addSystemEvent(kAgentUpgraded, {host_, std::string(version)});
}

void Recorder::UpdateIfAgentUpgraded() {
  auto stored = settings_.Get(kAgentVersionKey);
  if (stored && *stored == kAgentVersion) return;
  // The version is stored before the event is recorded; if storing fails, nothing is recorded, as
  // each later start would record the same upgrade again.
  if (auto st = settings_.Set(kAgentVersionKey, kAgentVersion); !st) {
    LOG_ERROR(Log(), "utils.SetConfig {}", st.error());
    return;
  }
  AddAgentUpgraded(kAgentVersion);
}

void atomicSetter::Set(bool value) {
  MutexLock lk(m_);
  value_ = value;
}

bool atomicSetter::Get() const {
  MutexLock lk(m_);
  return value_;
}

// Without the lock around both steps, a Set(true) between an empty listing and the assignment
// would be overwritten with false.
void atomicSetter::Fetch(const std::function<Result<bool>()>& fn) {
  MutexLock lk(m_);
  auto v = fn();
  if (v) value_ = *v;
}

bool atomicSetter::Wait(const Context& ctx, std::chrono::milliseconds poll) const {
  for (;;) {
    // The mutex is held only for each look, so Set can get in during the sleep. The value is
    // checked before the context, so a raised flag gives true even if the context has ended.
    if (Get()) return true;
    if (!SleepFor(ctx.Token(), poll) || ctx.Cancelled()) return false;
  }
}

bool Recorder::UploadActivity(websocket::conversation& conversation,
                              std::span<const db::ActivityCtx> records, const Context& ctx) {
  std::vector<std::uint64_t> ids;
  std::vector<protocol::ActivityMessage> batch;
  ids.reserve(records.size());
  batch.reserve(records.size());
  for (const auto& r : records) {
    // Taken before the conversion, so a record that cannot be converted is deleted with its batch
    // instead of coming back in later listings.
    ids.push_back(r.ID);
    auto m = ToMessage(r);
    if (!m) {
      // By its id and event key only (cut short): the record's texts came from a peer and
      // may be large.
      LOG_ERROR(Log(), "convert to activity message failed: ID:{} Event:\"{:.{}}\" ({})", r.ID,
                r.Event, kLoggedEventBytes, m.error());
      continue;
    }
    batch.push_back(std::move(*m));
  }
  // The records are deleted only once their frame was written: a connection that ends
  // first keeps them for the next upload.
  if (auto st = conversation.SendAndWait(protocol::kChannelLog, batch, ctx.Token()); !st) {
    LOG_ERROR(Log(), "upload activity failed: {}", st.error());
    pending_.Set(true);
    return false;
  }
  // If this fails, the records stay in the store and go out again with a later upload.
  if (auto st = store_.DeleteActivityCache(ids); !st) {
    LOG_ERROR(Log(), "DeleteActivityCache: {}", st.error());
  }
  return true;
}

void Recorder::RunUploader(WaitGroup& wg, const Context& ctx, std::chrono::milliseconds period,
                           websocket::conversation& conversation, utils::FlagWatcher& flags) {
  LOG_INFO(Log(), "[activity upload thread] start");
  for (;;) {
    if (ctx.Cancelled()) break;
    if (!flags.Wait(utils::kServerConnected, true, &ctx, std::chrono::milliseconds(-1))) {
      break;
    }
    // Raised from the start: records cached by an earlier run (one that stopped while
    // offline) are in the store already. The first listing lowers it when the store is empty.
    if (!pending_.Wait(ctx)) break;

    std::vector<db::ActivityCtx> records;
    std::optional<Error> list_error;
    pending_.Fetch([&]() -> Result<bool> {
      if (auto st = store_.ListActivityCache(kBatchLimit, records); !st) {
        list_error = st.error();
        return st.error();
      }
      return !records.empty();
    });
    if (list_error) {
      LOG_ERROR(Log(), "ListActivityCache: {}", *list_error);
      // A failed listing leaves the flag raised, so without this pause the loop would retry at
      // once and spin.
      if (!SleepFor(ctx.Token(), period)) break;
      continue;
    }
    // No pause is needed: the flag was just lowered, so the next round blocks in the pending wait.
    // With 250 records, three uploads carry 100, 100 and 50, and the fourth listing ends here.
    if (records.empty()) continue;
    (void)UploadActivity(conversation, records, ctx);
    if (!SleepFor(ctx.Token(), period)) break;
  }
  LOG_INFO(Log(), "[activity upload thread] stop");
  // Every exit from the loop is a break, so this is reached; a return inside the loop would leave
  // a waiter on the group hanging.
  wg.Done();
}

}  // namespace q7::activity
