// The text of one log line and of its pieces: key=value pairs "time", "level", "msg", "func",
// "file" separated by single spaces and ended by a line feed. Stateless; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/logger/logger.h"

namespace q7::logger {

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Appends `value` bare when it holds only letters, digits and "-./@^_+", else in double
// quotes with backslash escapes for quotes, backslashes and control characters.
void AppendValue(std::string& out, std::string_view value);

// RFC 3339 local time to the second with the zone offset, or Z for UTC.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// One whole line. `func` is cut after its last "." and `file` to its base name.
std::string FormatLine(Level level, std::chrono::system_clock::time_point t, std::string_view func,
                       std::string_view file, int line, std::string_view msg);

// The same lines as FormatLine, made into one buffer that is reused from line to line, with
// the time stamp of the current second kept: a logger formats many lines a second, and the
// local-time conversion and the buffer's allocation would otherwise be most of a line's own
// work. A time-zone change shows from the next second on. One per thread (not thread-safe).
class LineFormatter {
 public:
  // The line, valid until the next call.
  std::string_view Format(Level level, std::chrono::system_clock::time_point t,
                          std::string_view func, std::string_view file, int line,
                          std::string_view msg);

 private:
  std::chrono::system_clock::time_point::rep second_ = 0;
  bool have_stamp_ = false;
  std::string stamp_;  // "time=..." of second_
  std::string line_;
};

}  // namespace q7::logger
