// Wall-clock time broken down in the machine's local time zone. Stateless; any thread.
#pragma once

#include <chrono>
#include <string>

namespace q7::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
  long nanosecond = 0;
  int utc_offset_seconds = 0;  // east of UTC is positive
  std::string zone_name;       // "UTC", "CET", ...
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace q7::platform
