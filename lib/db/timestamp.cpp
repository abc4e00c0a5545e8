/*
 * Turns time points into the text form kept in the databases and back. Formatting splits the count
 * since the epoch into whole seconds and a nanosecond rest, and takes the calendar fields and
 * offset from the C library. Parsing checks fixed columns through Digits, then reads the optional
 * fraction and the required zone, and subtracts the offset to reach UTC. Text that breaks the
 * layout comes back as an error.
 */
#include "lib/db/timestamp.h"

#include <ctime>

namespace q7::db {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Checks the bounds itself, so callers need not measure the text first. The result is written only
// when all n characters are digits.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTimestamp(TimePoint t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor rather than truncation keeps frac at zero or above before 1970 too: -250000000 ns gives
  // second -1 and frac 750000000, printed as .75.
  auto secs = std::chrono::floor<seconds>(ns);
  long long frac = (ns - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  long off = local.tm_gmtoff;
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

Result<TimePoint> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Errorf("invalid timestamp '{}'", s); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return bad();
      frac = frac * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: .25 arrives here as 25 with n at 2, and seven more steps make it
    // 250000000.
    for (; n < 9; ++n) frac *= 10;
  }
  long off = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  // Text at +01:00 runs an hour ahead, so 14:07:09 less 3600 s is 13:07:09 UTC. Second 60 is
  // accepted and rolls into the next minute.
  auto t = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
           std::chrono::minutes(mi) + seconds(se) - seconds(off);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(t + nanoseconds(frac)));
}

}  // namespace q7::db
