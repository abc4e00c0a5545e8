#include "lib/logger/logger.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/logger/format.h"
#include "lib/logger/report.h"
#include "lib/logger/writer.h"
#include "platform/file.h"

namespace q7::logger {
namespace {

constexpr int kDefaultLevel = static_cast<int>(Level::kInfo);

class ComponentLogger final : public Logger {
 public:
  explicit ComponentLogger(std::string component) : component_(std::move(component)) {}

  const std::string& Component() const override { return component_; }

  bool Enabled(Level level) const override {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  void Write(Level level, std::string_view func, std::string_view file, int line,
             std::string_view msg) override {
    if (!Enabled(level)) return;
    // Each thread formats into its own reused buffer; a line logged while that buffer is in
    // use (from inside a sink) gets a buffer of its own.
    thread_local LineFormatter formatter;
    thread_local bool formatting = false;
    std::optional<LineFormatter> nested;
    LineFormatter& f = formatting ? nested.emplace() : formatter;
    const bool outer = !formatting;
    formatting = true;
    struct Done {
      bool outer;
      ~Done() {
        if (outer) formatting = false;
      }
    } done{outer};
    const std::string_view text =
        f.Format(level, std::chrono::system_clock::now(), func, file, line, msg);
    // An error (or worse) arms the one-off upload of recent lines.
    if (level <= Level::kError) ProcessLogReport().NotifyErrorFired();
    if (auto sink = CurrentSink()) {
      // Failures of the file are already reported to the standard-error file by the writer.
      (void)sink->Write(text);
    } else {
      ToStdOut(text);
    }
  }

  void WriteLines(std::span<const std::string> lines, Level worst) override {
    if (lines.empty()) return;
    if (worst <= Level::kError) ProcessLogReport().NotifyErrorFired();
    if (auto sink = CurrentSink()) {
      (void)sink->WriteLines(lines);
    } else {
      std::string joined;
      for (const std::string& line : lines) joined += line;
      ToStdOut(joined);
    }
  }

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetSink(std::shared_ptr<Sink> sink) {
    MutexLock lock(m_);
    sink_ = std::move(sink);
  }

  // Guarded by the registry's mutex.
  std::filesystem::path path;

 private:
  std::shared_ptr<Sink> CurrentSink() const {
    MutexLock lock(m_);
    return sink_;
  }
  // Before the log file is set, lines go to standard output, one whole write at a time across
  // every logger.
  static void ToStdOut(std::string_view text) {
    static std::mutex stdout_m;
    std::lock_guard lock(stdout_m);
    (void)platform::WriteStdOut(text);
  }

  const std::string component_;
  std::atomic<int> level_{kDefaultLevel};
  mutable Mutex m_;
  std::shared_ptr<Sink> sink_ Q7_GUARDED_BY(m_);  // null: standard output
};

// Every logger ever made, in creation order, and what the start-up reset decided, so that a
// logger made afterwards gets the same path and level.
struct Registry {
  Mutex m;
  std::vector<ComponentLogger*> loggers Q7_GUARDED_BY(m);  // never destroyed
  bool reset_done Q7_GUARDED_BY(m) = false;
  std::filesystem::path log_path Q7_GUARDED_BY(m);
  std::map<std::string, int, std::less<>> levels Q7_GUARDED_BY(m);
};

Registry& Reg() {
  static NoDestructor<Registry> reg;  // loggers outlive every static destructor
  return *reg;
}

int LevelFor(const Registry& reg, const std::string& component) Q7_REQUIRES(reg.m) {
  auto it = reg.levels.find(component);
  return it == reg.levels.end() ? kDefaultLevel : it->second;
}

void Redirect(ComponentLogger& lg) {
  if (lg.path.empty()) return;
  lg.SetSink(std::make_shared<CrLfWriter>(RotateLogWriter::For(lg.path)));
}

// A decimal integer as the levels file allows it: optional sign, digits, nothing else.
bool ParseLevel(std::string_view s, int& out) {
  const auto v = ParseDecimal(s);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(*v);
  return true;
}

// Lines "name=number" separated by single line feeds; anything else is ignored.
std::map<std::string, int, std::less<>> ComponentLevelsFromFile(const std::filesystem::path& file) {
  std::map<std::string, int, std::less<>> levels;
  auto f = platform::File::Open(file, platform::kOpenRead);
  if (!f) return levels;
  auto text = f->ReadAll();
  if (!text) return levels;
  std::string_view rest = *text;
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const auto eq = line.find('=');
    int level = 0;
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos &&
        ParseLevel(line.substr(eq + 1), level)) {
      // Numbers past the known levels select the nearest one.
      if (level < static_cast<int>(Level::kPanic)) level = static_cast<int>(Level::kPanic);
      if (level > static_cast<int>(Level::kTrace)) level = static_cast<int>(Level::kTrace);
      levels[std::string(line.substr(0, eq))] = level;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return levels;
}

}  // namespace

Logger& New(std::string_view component) {
  auto* lg = new ComponentLogger(std::string(component));
  Registry& reg = Reg();
  MutexLock lock(reg.m);
  reg.loggers.push_back(lg);
  if (reg.reset_done) {
    lg->SetLevel(LevelFor(reg, lg->Component()));
    lg->path = reg.log_path;
    Redirect(*lg);
  }
  return *lg;
}

void ResetLogPathAndLogLevel(const std::filesystem::path& log_path,
                             const std::filesystem::path& levels_file) {
  auto levels = ComponentLevelsFromFile(levels_file);
  Registry& reg = Reg();
  MutexLock lock(reg.m);
  reg.levels = std::move(levels);
  reg.log_path = log_path;
  reg.reset_done = true;
  for (ComponentLogger* lg : reg.loggers) {
    lg->SetLevel(LevelFor(reg, lg->Component()));
    if (lg->path.empty()) lg->path = log_path;
  }
  for (ComponentLogger* lg : reg.loggers) Redirect(*lg);
}

}  // namespace q7::logger
