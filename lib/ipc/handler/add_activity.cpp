#include "lib/activity/activity.h"
#include "lib/db/timestamp.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handler/log.h"
#include "lib/ipc/handler/records.h"

namespace q7::ipc::handler {
namespace {

// The widest "log_time" the store's clock can hold (about 292 years either side of 1970, in
// milliseconds, less a second for the conversion's rounding): a larger one would overflow
// the nanosecond conversion, so it reads as unparsable data.
constexpr std::int64_t kMaxLogTimeMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(db::TimePoint::duration::max()).count() -
    1000;

}  // namespace

AddActivityHandler::AddActivityHandler(Sink sink) : sink_(std::move(sink)) {
  if (!sink_) sink_ = &activity::AddToCache;
}

Response AddActivityHandler::Handle(std::string& data) {
  auto req = Parse<AddActivityRequest>(data);
  Response reply;
  if (req && (req->LogTime > kMaxLogTimeMs || req->LogTime < -kMaxLogTimeMs)) {
    req = std::unexpected(Errorf("log_time {} out of range", req->LogTime));
  }
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    reply.SetData(false, "{}");
    return reply;
  }
  // "log_time" is milliseconds since 1970-01-01 UTC: whole seconds and the milliseconds left.
  const auto time = db::TimePoint(std::chrono::seconds(req->LogTime / 1000)) +
                    std::chrono::milliseconds(req->LogTime % 1000);
  sink_(0, static_cast<int>(req->Level), time, std::move(req->Actor), std::move(req->Event),
        std::move(req->DisplayArgs));
  reply.SetData(true, "{}");
  return reply;
}

}  // namespace q7::ipc::handler
