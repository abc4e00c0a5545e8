/*
 * Decides when a log report is due and gathers the text for it. NotifyErrorFired arms the state,
 * NeedReport only answers, and SetLastErrorSent has to follow a report, or NeedReport goes on
 * answering yes. CollectLogs shares nothing with that state and reads the files anew on each call.
 */
#include "lib/logger/report.h"

#include <string_view>

#include "lib/base/no_destructor.h"
#include "platform/file.h"

namespace q7::logger {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

void LogReportState::NotifyErrorFired() {
  const auto now = now_();
  MutexLock lock(m_);
  if (first_error_ == Clock::time_point{}) first_error_ = now;
}

bool LogReportState::NeedReport() const {
  MutexLock lock(m_);
  if (first_error_ == Clock::time_point{}) return false;
  const auto now = now_();
  // With no report sent yet, last_sent_ is the clock's epoch, so the first report waits only for
  // the settle time.
  return now - last_sent_ >= kReportInterval && now - first_error_ >= kSettleTime;
}

void LogReportState::SetLastErrorSent(Clock::time_point t) {
  MutexLock lock(m_);
  last_sent_ = t;
  first_error_ = {};
}

LogReportState& ProcessLogReport() {
  static NoDestructor<LogReportState> state;  // armed from any thread until the process ends
  return *state;
}

std::map<std::string, std::vector<std::string>> CollectLogs(const std::filesystem::path& folder) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* name : kCollectedLogs) {
    auto file = platform::File::Open(folder / name, platform::kOpenRead);
    if (!file) continue;
    auto text = file->ReadAll();
    if (!text) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = *text;
    // Splits at line feeds and keeps the empty ends: "a\nb\n" gives "a", "b" and "", and an empty
    // file gives one empty piece.
    for (;;) {
      const auto nl = rest.find('\n');
      pieces.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // The comparison keeps the unsigned subtraction from wrapping: 121 pieces start at 71, 3
    // pieces at 0.
    const std::size_t from = pieces.size() > kCollectedLines ? pieces.size() - kCollectedLines : 0;
    std::vector<std::string> lines;
    lines.reserve(pieces.size() - from);
    for (std::size_t i = from; i < pieces.size(); ++i) {
      if (pieces[i].find(">>> [deviceLog]") != std::string_view::npos) {
        lines.emplace_back("[deviceLog] (content)");
      } else {
        lines.emplace_back(TrimSpace(pieces[i]));
      }
    }
    out.emplace(name, std::move(lines));
  }
  return out;
}

}  // namespace q7::logger
