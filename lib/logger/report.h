// Log reports: an error-level line from any component arms a one-off upload of recent log
// lines, sent at most once every 24 hours and no sooner than 10 seconds after the first error
// (so the lines after it are included). The process's state is armed by the loggers and read
// by whoever it is given to (the sync thread); every operation takes the state's mutex.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/base/mutex.h"

namespace q7::logger {

class LogReportState {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = Clock::time_point (*)();
  static constexpr std::chrono::hours kReportInterval{24};
  static constexpr std::chrono::seconds kSettleTime{10};

  explicit LogReportState(NowFn now = &Clock::now) : now_(now) {}
  // Records now as the first error unless one is already recorded.
  void NotifyErrorFired();
  // A first error is recorded, 24 hours have passed since the last report, and 10 seconds
  // since the first error.
  bool NeedReport() const;
  // Records `t` as the last report and clears the first error.
  void SetLastErrorSent(Clock::time_point t);

 private:
  const NowFn now_;
  mutable Mutex m_;
  Clock::time_point first_error_ Q7_GUARDED_BY(m_){};  // zero when none since the last report
  Clock::time_point last_sent_ Q7_GUARDED_BY(m_){};    // zero before the first report
};

// The process's state, the one every component logger arms.
LogReportState& ProcessLogReport();

// The log files read for a report, in this order.
inline constexpr const char* kCollectedLogs[] = {"install.log", "servicectrl.log", "stderr.txt",
                                                 "service.log", "login.log"};
inline constexpr std::size_t kCollectedLines = 50;

// The last 50 lines of each collected file in `folder`, trimmed, keyed by file name;
// unreadable files are left out. A piece holding ">>> [deviceLog]" (the record of an earlier
// upload) becomes "[deviceLog] (content)" so reports never nest.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::filesystem::path& folder);

}  // namespace q7::logger
