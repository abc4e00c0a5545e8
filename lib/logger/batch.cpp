/*
 * Turns log calls into finished lines and hands them to the logger together with the most severe
 * level among them.
 */
#include "lib/logger/batch.h"

#include <chrono>

#include "lib/logger/format.h"

namespace q7::logger {

LineBatch::LineBatch(Logger& lg, std::size_t max_lines)
    : lg_(lg), max_lines_(max_lines == 0 ? 1 : max_lines) {}

LineBatch::~LineBatch() { Flush(); }

void LineBatch::Add(Level level, std::string_view func, std::string_view file, int line,
                    std::string_view msg) {
  if (!lg_.Enabled(level)) return;
  lines_.push_back(FormatLine(level, std::chrono::system_clock::now(), func, file, line, msg));
  // Lower numbers are more severe: starting from kTrace (6), an info (4) then an error (2) leave
  // 2.
  if (level < worst_) worst_ = level;
  if (lines_.size() >= max_lines_) Flush();
}

void LineBatch::Flush() {
  if (lines_.empty()) return;
  lg_.WriteLines(lines_, worst_);
  lines_.clear();
  worst_ = Level::kTrace;
}

}  // namespace q7::logger
