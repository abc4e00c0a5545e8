// Process-wide behaviour of the loggers: the start-up reset, the shared log file and the
// standard-error file. Each of these can happen once per process, so they run as one story.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/batch.h"
#include "lib/logger/logger.h"
#include "lib/logger/stderr_file.h"
#include "platform/testing/temp_host_root.h"

namespace q7::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LoggerProcess, ResetSendsEveryComponentToTheFileWithItsLevel) {
  platform::testing::TempHostRoot host("logger_file");
  const fs::path dir = fs::temp_directory_path() / ("q7_logger_file_" + std::to_string(::getpid()));
  // The files below are opened for appending, so a folder left by an earlier process with the same
  // id would put old text in front of the anchored patterns.
  fs::remove_all(dir);
  fs::create_directories(dir);

  ASSERT_TRUE(InitStdErrFile(dir / "stderr.txt"));
  std::fputs("runtime wrote this", stderr);
  // The two texts reach the file by different routes, stdio and a direct write; the flush settles
  // their order before the pattern checks it.
  std::fflush(stderr);
  WriteStderrFile("Failed to something");
  const std::string err = ReadAll(dir / "stderr.txt");
  EXPECT_TRUE(std::regex_search(
      err, std::regex("^\n\nInit at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d[.0-9]* [-+]\\d{4} "
                      "\\S*\n\r\nruntime wrote thisFailed to something\r\n$")))
      << err;

  // Made before the reset, which has to reach loggers that already exist, here including two that
  // share one component name.
  Logger& ipc1 = New("lib_ipc");
  Logger& ipc2 = New("lib_ipc");
  Logger& chanel = New("lib_chanel_manager");
  Logger& typo = New("lib_chanel_managers");
  Logger& crlf = New("lib_user");
  Logger& twoeq = New("lib_db");
  Logger& spaced = New("lib_handler");
  Logger& quiet = New("lib_service");
  EXPECT_FALSE(ipc1.Enabled(Level::kDebug)) << "info until the reset";

  fs::create_directories(dir / "log");
  fs::path levels = dir / "component.debug";
  // A level counts only for the exact name and as a bare number: "5\r", "5=5" and " 5" leave debug
  // off. The last line counts without a line feed. The stream is a temporary, closed at the
  // semicolon, so the reset finds the whole text.
  std::ofstream(levels, std::ios::binary)
      << "lib_ipc=5\nlib_chanel_manager=5\nlib_user=5\r\nlib_db=5=5\nlib_handler= 5\n"
         "lib_service=2\nlib_crypto=3";
  ResetLogPathAndLogLevel(dir / "log" / "service.log", levels);

  struct Case {
    Logger* lg;
    bool debug;
  } cases[] = {{&ipc1, true},  {&ipc2, true},   {&chanel, true}, {&typo, false},
               {&crlf, false}, {&twoeq, false}, {&spaced, false}};
  for (const auto& c : cases) EXPECT_EQ(c.lg->Enabled(Level::kDebug), c.debug) << c.lg->Component();
  // Level 2 lets errors through and stops warnings; level 3, checked below for lib_crypto, lets
  // warnings through as well.
  EXPECT_FALSE(quiet.Enabled(Level::kWarning));
  EXPECT_TRUE(quiet.Enabled(Level::kError));

  Logger& late = New("lib_crypto");  // made after the reset: same file, its line's level
  EXPECT_TRUE(late.Enabled(Level::kWarning));
  EXPECT_FALSE(late.Enabled(Level::kInfo));

  LOG_DEBUG(ipc2, "two\nlines {}", 1);
  LOG_INFO(quiet, "dropped");
  LOG_WARN(late, "late one");
  {
    LineBatch batch(ipc1);  // written together, when it goes out of scope
    LOG_INFO_BATCH(batch, "batched {}", 1);
    LOG_INFO_BATCH(batch, "batched\n{}", 2);
  }
  // The batch is destroyed by now, so its two lines follow the two written directly; the info line
  // sent to lib_service at level 2 has no place in the pattern.
  const std::string log = ReadAll(dir / "log" / "service.log");
  const std::regex want(
      "^time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[-+]\\d\\d:\\d\\d)\" level=debug "
      "msg=\"two\\\\nlines 1\" func=TestBody file=\"logger_file_test.cpp:\\d+\"\r\n"
      "time=\"[^\"]+\" level=warning msg=\"late one\" func=TestBody "
      "file=\"logger_file_test.cpp:\\d+\"\r\n"
      "time=\"[^\"]+\" level=info msg=\"batched 1\" func=TestBody "
      "file=\"logger_file_test.cpp:\\d+\"\r\n"
      "time=\"[^\"]+\" level=info msg=\"batched\\\\n2\" func=TestBody "
      "file=\"logger_file_test.cpp:\\d+\"\r\n$");
  EXPECT_TRUE(std::regex_match(log, want)) << log;

  // Components on several threads share the file; every line arrives whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger& lg = t % 2 ? ipc1 : late;
      for (int i = 0; i < 200; ++i)
        LOG_ERROR(lg, "thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  // Skips the lines already checked, which works only while the file has not been rotated: 800
  // lines of roughly 220 bytes add about 176 KB.
  std::istringstream lines(ReadAll(dir / "log" / "service.log").substr(log.size()));
  // getline removes the line feed and leaves the carriage return, hence the final \r.
  const std::regex whole(
      "time=\"[^\"]+\" level=error msg=\"thread \\d line \\d+ x{100}\" func=\"operator\\(\\)\" "
      "file=\"logger_file_test.cpp:\\d+\"\r");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  // 4 threads times 200 lines: the pattern sees only lines that arrived, so a lost one shows up
  // here alone.
  EXPECT_EQ(count, 800);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace q7::logger
