// Component loggers. Every package logs through its own named Logger ("lib_utils",
// "lib_ipc", ...); all of them write one key=value line per entry into the shared rotating
// "service.log" once ResetLogPathAndLogLevel has run, and to standard output before that.
// Loggers live for the whole process and are safe to use from any thread.
//
// A library names its component once, in its `Log()` (in the library's internal header when
// several of its files log, else in its one file), and every file logs through that:
//
//   inline logger::Logger& Log() { return logger::Component<"lib_utils">(); }
//   LOG_INFO(Log(), "SetDeviceStatus {}", value);
//
// Messages are fmt format strings; a secret never goes into one.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace q7::logger {

// Level numbers as stored in "component.debug": a line is written when its level number is
// at most the logger's level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual const std::string& Component() const = 0;
  virtual bool Enabled(Level level) const = 0;
  // `func` is the bare function name, `file` the source path (its base name is logged).
  virtual void Write(Level level, std::string_view func, std::string_view file, int line,
                     std::string_view msg) = 0;
  // Writes lines already made whole (see LineBatch in batch.h), in order, with as few writes
  // as the destination allows; `worst` is the most severe level among them.
  virtual void WriteLines(std::span<const std::string> lines, Level worst) = 0;
};

// The component logger for `component`: a new Logger each call (two packages may share a
// name and then share the level of that name). Created loggers are never destroyed. A logger
// made after ResetLogPathAndLogLevel gets the log path and level that call set.
Logger& New(std::string_view component);

// A component name as a template argument: Component<"lib_db">().
template <std::size_t N>
struct ComponentName {
  constexpr ComponentName(const char (&text)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view View() const { return {chars, N - 1}; }
  char chars[N]{};
};

// The one logger of component `Name`, made on first use and shared by every library that
// names the same component (the IPC server and its handlers both log as "lib_ipc").
template <ComponentName Name>
Logger& Component() {
  static Logger& lg = New(Name.View());
  return lg;
}

// Start-up: reads the levels file (missing or malformed lines ignored), sets every
// logger's level, and sends every logger's output to the rotating writer of `log_path`.
void ResetLogPathAndLogLevel(const std::filesystem::path& log_path,
                             const std::filesystem::path& levels_file);

}  // namespace q7::logger

#define Q7_LOG(lg, level, ...)                                                         \
  do {                                                                                 \
    ::q7::logger::Logger& q7_log_lg_ = (lg);                                           \
    if (q7_log_lg_.Enabled(level)) {                                                   \
      q7_log_lg_.Write(level, __func__, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                  \
  } while (0)

#define LOG_ERROR(lg, ...) Q7_LOG(lg, ::q7::logger::Level::kError, __VA_ARGS__)
#define LOG_WARN(lg, ...) Q7_LOG(lg, ::q7::logger::Level::kWarning, __VA_ARGS__)
#define LOG_INFO(lg, ...) Q7_LOG(lg, ::q7::logger::Level::kInfo, __VA_ARGS__)
#define LOG_DEBUG(lg, ...) Q7_LOG(lg, ::q7::logger::Level::kDebug, __VA_ARGS__)
#define LOG_TRACE(lg, ...) Q7_LOG(lg, ::q7::logger::Level::kTrace, __VA_ARGS__)
