#include "platform/clock.h"

#include <ctime>
#include <mutex>

namespace q7::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The C library fills its time-zone names lazily under a lock of its own; taking ours around
  // the conversion and the copy of the name orders every caller's reads after that write in a
  // way the race detector can see too.
  static std::mutex m;
  std::lock_guard lock(m);
  const auto secs = floor<seconds>(t);
  const auto rem = t - secs;
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.nanosecond = static_cast<long>(duration_cast<nanoseconds>(rem).count());
  out.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  out.zone_name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

}  // namespace q7::platform
