/*
 * Keeps one process-wide file that takes over standard error. InitStdErrFile stores the file,
 * writes the marker and redirects under one lock, so a message from WriteStderrFile cannot come
 * between these steps. Before that, or if the open failed, messages go to standard error itself.
 */
#include "lib/logger/stderr_file.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace q7::logger {
namespace {

struct StdErrFile {
  Mutex m;
  platform::File file Q7_GUARDED_BY(m);  // open once InitStdErrFile succeeded
};

StdErrFile& Target() {
  static NoDestructor<StdErrFile> target;  // used until the process ends
  return *target;
}

// "2026-12-15 02:05:15.123456789 +0100 CET", fraction without trailing zeros.
std::string LongTime(std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day,
                                lt.hour, lt.minute, lt.second);
  if (lt.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", lt.nanosecond);
    // 120000000 ns becomes "12"; the check for zero above leaves at least one digit to keep.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  // The sign is printed apart, so the division works on a positive number: -12600 seconds gives 3
  // and 30, printed as "-0330".
  const int off = lt.utc_offset_seconds < 0 ? -lt.utc_offset_seconds : lt.utc_offset_seconds;
  fmt::format_to(std::back_inserter(out), " {}{:02}{:02} {}", lt.utc_offset_seconds < 0 ? '-' : '+',
                 off / 3600, off / 60 % 60, lt.zone_name);
  return out;
}

}  // namespace

Status InitStdErrFile(const std::filesystem::path& path) {
  // Owner-only: crash output of the service may carry anything and must not be writable by
  // other local users.
  auto f = platform::File::Open(path, platform::kOpenAppend | platform::kOpenCreate, 0600);
  if (!f) return f.error();
  StdErrFile& t = Target();
  MutexLock lock(t.m);
  t.file = std::move(*f);
  (void)t.file.Write("\n\nInit at " + LongTime(std::chrono::system_clock::now()) + "\n\r\n");
  return platform::RedirectStdErr(t.file);
}

void WriteStderrFile(std::string_view text) {
  std::string line(text);
  // Joined to the text first, so that message and line end go out in one call.
  line += "\r\n";
  StdErrFile& t = Target();
  MutexLock lock(t.m);
  if (t.file.IsOpen()) {
    (void)t.file.Write(line);
  } else {
    (void)platform::WriteStdErr(line);
  }
}

}  // namespace q7::logger
