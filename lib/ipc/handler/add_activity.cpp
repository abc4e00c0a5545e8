/*
 * Accepts one activity record from a client, checks it against fixed limits and hands it to the
 * sink given at construction. Unreadable and out-of-limit records share one failure path, which
 * logs the reason and answers success false with an empty object, so the client does not learn the
 * cause. The sink is called only for an accepted record.
 */
#include "lib/db/timestamp.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handler/log.h"
#include "lib/ipc/handler/records.h"

namespace q7::ipc::handler {
namespace {

using H = AddActivityHandler;

// Why the record is refused, or nothing.
Status CheckLimits(const AddActivityRequest& r) {
  if (r.Level < 0 || r.Level > H::kMaxLevel) return Errorf("level {} out of range", r.Level);
  // Refusing negative times keeps the later split into seconds and milliseconds free of negative
  // remainders: 1234567 becomes 1234 s and 567 ms.
  if (r.LogTime < 0 || r.LogTime > H::kMaxLogTime)
    return Errorf("log_time {} out of range", r.LogTime);
  if (r.Actor.size() > H::kMaxActorBytes) {
    return Errorf("actor of {} bytes, at most {}", r.Actor.size(), H::kMaxActorBytes);
  }
  if (r.Event.size() > H::kMaxEventBytes) {
    return Errorf("event of {} bytes, at most {}", r.Event.size(), H::kMaxEventBytes);
  }
  if (r.DisplayArgs.size() > H::kMaxDisplayArgs) {
    return Errorf("{} display_args, at most {}", r.DisplayArgs.size(), H::kMaxDisplayArgs);
  }
  for (const auto& a : r.DisplayArgs) {
    if (a.size() > H::kMaxDisplayArgBytes) {
      return Errorf("display argument of {} bytes, at most {}", a.size(), H::kMaxDisplayArgBytes);
    }
  }
  return {};
}

}  // namespace

AddActivityHandler::AddActivityHandler(Sink sink) : sink_(std::move(sink)) {}

Response AddActivityHandler::Handle(std::string& data) {
  auto req = Parse<AddActivityRequest>(data);
  Response reply;
  if (req) {
    // A broken limit replaces the parsed record with its error, so the branch below handles both
    // kinds of refusal.
    if (auto st = CheckLimits(*req); !st) req = std::unexpected(st.error());
  }
  if (!req) {
    LOG_ERROR(Log(), "Fail to parse request ({})", req.error());
    reply.SetData(false, "{}");
    return reply;
  }
  // "log_time" is milliseconds since 1970-01-01 UTC: whole seconds and the milliseconds left.
  const auto time = db::TimePoint(std::chrono::seconds(req->LogTime / 1000)) +
                    std::chrono::milliseconds(req->LogTime % 1000);
  // The texts are moved out, so `req` must not be read after this call.
  sink_(0, static_cast<int>(req->Level), time, std::move(req->Actor), std::move(req->Event),
        std::move(req->DisplayArgs));
  reply.SetData(true, "{}");
  return reply;
}

}  // namespace q7::ipc::handler
