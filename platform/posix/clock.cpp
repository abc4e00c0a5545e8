#include "platform/clock.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "platform/posix/posix_host.h"

namespace q7::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

namespace posix {

std::unique_ptr<Clock> NewSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace posix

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
