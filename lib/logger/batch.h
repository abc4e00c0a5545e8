// LineBatch gathers the lines one piece of work logs through one component logger and writes
// them together: each line is made (time stamp, level, text, place) when it is added, exactly
// as the logger would make it, and the lines go out in order with one write per batch instead
// of one per line. A batch writes what it holds when full, on Flush and when destroyed, so the
// owner flushes before anything else it calls may log, to keep the file in order.
//
// A batch belongs to one thread and lives on its stack; the logger it writes to is shared.
//
//   logger::LineBatch lines(Log());
//   for (...) LOG_INFO_BATCH(lines, "Insert '{}' into db done", name);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logger/logger.h"

namespace q7::logger {

class LineBatch {
 public:
  static constexpr std::size_t kDefaultMaxLines = 256;

  explicit LineBatch(Logger& lg, std::size_t max_lines = kDefaultMaxLines);
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  bool Enabled(Level level) const { return lg_.Enabled(level); }
  // Makes the line now (nothing when the level is off); writes the batch once it is full.
  void Add(Level level, std::string_view func, std::string_view file, int line,
           std::string_view msg);
  // Writes the lines gathered so far.
  void Flush();

 private:
  Logger& lg_;
  const std::size_t max_lines_;
  std::vector<std::string> lines_;
  Level worst_ = Level::kTrace;
};

}  // namespace q7::logger

#define Q7_LOG_BATCH(batch, level, ...)                                                 \
  do {                                                                                  \
    ::q7::logger::LineBatch& q7_log_batch_ = (batch);                                   \
    if (q7_log_batch_.Enabled(level)) {                                                 \
      q7_log_batch_.Add(level, __func__, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                   \
  } while (0)

#define LOG_ERROR_BATCH(batch, ...) Q7_LOG_BATCH(batch, ::q7::logger::Level::kError, __VA_ARGS__)
#define LOG_INFO_BATCH(batch, ...) Q7_LOG_BATCH(batch, ::q7::logger::Level::kInfo, __VA_ARGS__)
