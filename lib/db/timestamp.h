// Points in time as the databases store them: date, one space, time of day with up to nine
// fractional digits (trailing zeros and a bare point dropped), then the UTC offset as a sign
// and hh:mm, e.g. "2024-03-05 14:07:09.25+01:00". Written in the machine's local offset.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::db {

using TimePoint = std::chrono::system_clock::time_point;

std::string FormatTimestamp(TimePoint t);
// Also accepts "T" between date and time and "Z" for a zero offset.
Result<TimePoint> ParseTimestamp(std::string_view text);

}  // namespace q7::db
