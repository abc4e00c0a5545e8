// The activity store, "activity.db": activity events waiting to be uploaded. A plain SQLite
// file. One process-wide instance (ActivityDb()); every operation runs under the store's own
// mutex, so callers on any thread are served one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/db/base_db.h"
#include "lib/db/timestamp.h"

namespace q7::db {

struct ActivityCtx {
  std::uint64_t ID = 0;  // assigned by the store; 0 when adding
  int Level = 0;
  TimePoint LogTime{};
  std::string Actor;
  std::string Event;  // the event key
  std::vector<std::string> DisplayArgs;

  // The JSON array text of DisplayArgs, or "[]" when it cannot be encoded.
  std::string MarshalDisplayArgs() const;
  // Reads such text back into DisplayArgs; malformed text is ignored.
  void UnmarshalDisplayArgs(std::string_view text);
  bool operator==(const ActivityCtx&) const = default;
};

// The most events the store keeps waiting for upload (100 minutes of uploads at 100 a minute).
inline constexpr std::size_t kMaxWaitingActivities = 10000;

class activityDb : public baseDb {
 public:
  // Opens "activity.db" in the data folder.
  Status Init();
  // Opens `path` and creates "activity_cache"; a no-op when already open.
  Status InitWithPath(const std::string& path);

  // Beyond kMaxWaitingActivities events the oldest are dropped, with one warning until the
  // store is below the limit again: events keep arriving while the agent is offline, and
  // some come from a peer that needs no sign-in.
  Status InsertActivityCache(std::span<const ActivityCtx> events);
  Status DeleteActivityCache(std::span<const std::uint64_t> ids);
  // The oldest `limit` events in ascending id order; on a failure while reading, the rows read
  // so far and the failure.
  Status ListActivityCache(int limit, std::vector<ActivityCtx>& out);

 private:
  // Drops the oldest events beyond the limit.
  Status dropOverflow() Q7_REQUIRES(mu_);

  Mutex mu_;                                  // serialises every operation of the store
  bool dropping_ Q7_GUARDED_BY(mu_) = false;  // the warning for the current overflow was logged
};

// The process-wide activity store.
activityDb& ActivityDb();

}  // namespace q7::db
