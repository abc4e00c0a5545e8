// Time on the host: the Clock area of a host (now, and an interruptible sleep), and wall-clock
// time broken down in the machine's local time zone. Safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace q7::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
  long nanosecond = 0;
  int utc_offset_seconds = 0;  // east of UTC is positive
  std::string zone_name;       // "UTC", "CET", ...
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d`, or less when `stop` fires; false when it was stopped.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace q7::platform
