/*
 * Tests the logging pieces one by one, from the text of a line to the files it ends in:
 * formatting, line-feed conversion, rotation, batching, and the timing and content of log reports.
 * Results are compared with fixed text, with a simpler way to the same result (FormatLine, or one
 * write per line), or with calls caught by recording sinks and a recording logger. The formatting
 * and report tests take their time from kT0 and their zone from ScopedTz where it matters, so they
 * do not depend on the machine.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/logger/batch.h"
#include "lib/logger/format.h"
#include "lib/logger/report.h"
#include "lib/logger/writer.h"
#include "platform/testing/temp_host_root.h"

namespace q7::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-12-15 02:05:15 UTC
const Clock::time_point kT0 = Clock::from_time_t(1797300315);

// Sets TZ for one scope and then restores the earlier state, including "not set", so that one
// test's zone does not leak into the next. The environment belongs to the whole process, so no
// other thread may use it meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because the setenv below may overwrite or free what getenv returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A file that cannot be opened reads as an empty string; the side-by-side rotation test relies on
// this for copies that were never made.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q7_logger_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  platform::testing::TempHostRoot host_{"logger"};
  fs::path dir_;
};

// Only the last part of the path and of the function name survives: "pkg.(*T).Run" becomes "Run".
// The colon puts the file value in quotes, while Reload stays bare.
TEST(LogLine, WholeLineByteForByte) {
  ScopedTz tz("UTC0");
  EXPECT_EQ(
      FormatLine(Level::kWarning, kT0, "Reload", "/src/lib/utils/config.cpp", 42, "hello world"),
      "time=\"2026-12-15T02:05:15Z\" level=warning msg=\"hello world\" func=Reload "
      "file=\"config.cpp:42\"\n");
  // A message with a line feed stays one line: the feed is escaped inside the quotes.
  EXPECT_EQ(FormatLine(Level::kError, kT0, "pkg.(*T).Run", "x.cpp", 7, "a\nb"),
            "time=\"2026-12-15T02:05:15Z\" level=error msg=\"a\\nb\" func=Run file=\"x.cpp:7\"\n");
}

// The reused formatter keeps the stamp of the current second: every line must still be the
// one FormatLine makes, when the second changes and when the zone changes with it.
TEST(LogLine, ReusedFormatterMakesTheSameLines) {
  struct Case {
    const char* tz;
    std::chrono::milliseconds at;
    const char* file;
    const char* msg;
  } cases[] = {
      {"UTC0", 0ms, "/src/a.cpp", "first"},
      {"UTC0", 999ms, "b.cpp", "same second, another line"},
      {"UTC0", 1000ms, "c d.cpp", "next second"},
      {"IST-05:30", 2000ms, "x\\e\"f.cpp", "zone changed"},
      {"IST-05:30", 2500ms, "", ""},
  };
  // One formatter serves all cases, so a stamp wrongly kept from the case before would show. 0 ms
  // and 999 ms share a second, 1000 ms starts the next, and 2000 ms changes the zone too.
  LineFormatter f;
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(f.Format(Level::kInfo, kT0 + c.at, "pkg.F", c.file, 9, c.msg),
              FormatLine(Level::kInfo, kT0 + c.at, "pkg.F", c.file, 9, c.msg))
        << c.msg;
  }
}

// POSIX zone strings count hours west of UTC, so the sign turns round: IST-05:30 gives 02:05:15
// plus 5:30, and XST+03 goes back to 23:05:15 the day before. The 999 ms added below are cut off,
// not rounded up.
TEST(LogLine, TimeCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-12-15T02:05:15Z"},
      {"IST-05:30", "2026-12-15T07:35:15+05:30"},
      {"XST+03", "2026-12-14T23:05:15-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(Rfc3339(kT0 + 999ms), c.want) << c.tz;
  }
}

TEST(LogLine, BareOrQuotedValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Service-start_1.0/x@y^z+w", "Service-start_1.0/x@y^z+w"},
      {"", ""},
      {"a b", "\"a b\""},
      {"k:v", "\"k:v\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"t\tr\re\x01", "\"t\\tr\\re\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},   // UTF-8 letters are kept
      {"bad\xFFutf8", "\"bad\\xffutf8\""},  // stray bytes are shown, never raw
      {"c1\xC2\x85", "\"c1\\u0085\""},      // C1 control (next line)
      {"x=y", "\"x=y\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// A carriage return already present is not recognised: "a\r\n" becomes "a\r\r\n", so lines have to
// come with bare line feeds.
TEST(ToCRLF, ExpandsEveryLineFeedAndStopsOnShortDestination) {
  const ToCRLF t;
  char dst[16];
  struct Case {
    std::string src;
    std::size_t room;
    std::string want;
    // Bytes of src used, which is where the caller resumes. For "ab\n" with room 3, two bytes are
    // copied, the one byte left cannot hold CR LF, and read stays 2 with the feed still to come.
    std::size_t read;
    bool short_dst;
  } cases[] = {
      {"a\nb", 16, "a\r\nb", 3, false},
      {"a\r\n", 16, "a\r\r\n", 3, false},
      {"\n\n", 16, "\r\n\r\n", 2, false},
      {"ab\n", 3, "ab", 2, true},  // room for one byte, the feed needs two
      {"\n", 1, "", 0, true},
      {"abc", 2, "ab", 2, true},
  };
  for (const auto& c : cases) {
    auto o = t.Transform(std::span<char>(dst, c.room), c.src, true);
    EXPECT_EQ(std::string(dst, o.written), c.want) << c.src;
    EXPECT_EQ(o.read, c.read) << c.src;
    EXPECT_EQ(!o.status && Is(o.status.error(), ErrShortDst()), c.short_dst) << c.src;
  }
}

struct RecordingSink : Sink {
  std::vector<std::string> writes;
  Status Write(std::string_view b) override {
    writes.emplace_back(b);
    return {};
  }
};

TEST(CrLfWriter, PassesPiecesOfAtMost4096Bytes) {
  auto rec = std::make_shared<RecordingSink>();
  CrLfWriter w(rec);
  ASSERT_TRUE(w.Write("short line\n"));
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0], "short line\r\n");

  rec->writes.clear();
  std::string lng;
  for (int i = 0; i < 3000; ++i) lng += "ab\n";  // 9000 bytes, 12000 converted
  ASSERT_TRUE(w.Write(lng));
  std::string joined;
  for (const auto& p : rec->writes) {
    EXPECT_LE(p.size(), kCrLfPiece);
    joined += p;
  }
  // Each "ab\n" grows to 4 bytes, so 1024 lines fill a piece of 4096 exactly: 4096 + 4096 + 3808 =
  // 12000.
  EXPECT_EQ(rec->writes.size(), 3u);
  EXPECT_EQ(joined.size(), 12000u);
  EXPECT_EQ(joined.find("\n"), joined.find("\r\n") + 1);
}

using RotateLogWriterTest = TempDir;

TEST_F(RotateLogWriterTest, RotatesPastOneMebibyteIntoSixteenCopies) {
  const fs::path log = dir_ / "service.log";
  WriteText(log, std::string(kMaxLogSize + 1, 'x'));
  for (int n = 1; n <= kMaxLogCopies; ++n)
    WriteText(fs::path(log).concat("_" + std::to_string(n)), "copy " + std::to_string(n));

  RotateLogWriter w(log);
  ASSERT_TRUE(w.Write("first line\r\n"));
  ASSERT_TRUE(w.Write("second line\r\n"));

  // Both lines in one file show that the size is taken afresh after the rotation; a second
  // rotation would have moved the first line to _1.
  EXPECT_EQ(ReadAll(log), "first line\r\nsecond line\r\n");
  EXPECT_EQ(fs::file_size(fs::path(log).concat("_1")), kMaxLogSize + 1);
  // The copies are renamed from the highest number down, so none overwrites its neighbour: _2 now
  // holds "copy 1", _16 holds "copy 15", and the old _16 is gone.
  for (int n = 2; n <= kMaxLogCopies; ++n) {
    EXPECT_EQ(ReadAll(fs::path(log).concat("_" + std::to_string(n))),
              "copy " + std::to_string(n - 1));
  }
  EXPECT_FALSE(fs::exists(fs::path(log).concat("_17")));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The size is compared before the append and has to be greater than the limit: at exactly the
// limit "y" still goes in, and the next write would rotate.
TEST_F(RotateLogWriterTest, AtTheLimitTheLineIsStillAppended) {
  const fs::path log = dir_ / "service.log";
  WriteText(log, std::string(kMaxLogSize, 'x'));
  RotateLogWriter w(log);
  ASSERT_TRUE(w.Write("y"));
  EXPECT_EQ(fs::file_size(log), kMaxLogSize + 1);
  EXPECT_FALSE(fs::exists(fs::path(log).concat("_1")));
}

// The writer counts what it appends: its own lines carry the file past the limit, and a file
// emptied behind its back is looked at again before anything is rotated.
TEST_F(RotateLogWriterTest, CountsItsOwnWritesAndChecksTheFileBeforeRotating) {
  const fs::path log = dir_ / "service.log";
  RotateLogWriter w(log);
  // Two halves come to two bytes over the limit, so neither of them rotates and the write after
  // them does.
  const std::string half(kMaxLogSize / 2 + 1, 'x');
  ASSERT_TRUE(w.Write(half));
  ASSERT_TRUE(w.Write(half));
  ASSERT_TRUE(w.Write("next\r\n"));
  EXPECT_EQ(ReadAll(log), "next\r\n");
  EXPECT_EQ(fs::file_size(fs::path(log).concat("_1")), 2 * half.size());

  ASSERT_TRUE(w.Write(half));
  ASSERT_TRUE(w.Write(half));
  // The writer's own count is still past the limit. It asks the file, finds 0 and appends;
  // rotating on the count alone would move the empty file to _1 and the earlier copy to _2.
  fs::resize_file(log, 0);  // someone else emptied it
  ASSERT_TRUE(w.Write("kept\r\n"));
  EXPECT_EQ(ReadAll(log), "kept\r\n");
  EXPECT_FALSE(fs::exists(fs::path(log).concat("_2")));
}

// A failed open leaves the writer closed, so the next write tries to open again. The line that
// failed is not kept for later.
TEST_F(RotateLogWriterTest, MissingFolderFailsAndRecoversOnceItExists) {
  const fs::path log = dir_ / "log" / "service.log";
  RotateLogWriter w(log);
  EXPECT_FALSE(w.Write("lost\r\n"));
  fs::create_directories(dir_ / "log");
  ASSERT_TRUE(w.Write("kept\r\n"));
  EXPECT_EQ(ReadAll(log), "kept\r\n");
}

// Lines written together land in the same files, rotated at the same line, as one Write per
// line would put them: compared side by side from the same starting file.
TEST_F(RotateLogWriterTest, WriteLinesRotatesWhereOneWritePerLineWould) {
  const std::string line(100, 'l');
  struct Case {
    const char* name;
    std::uint64_t start;  // bytes already in the file
    int lines;
  };
  // A line is 109 bytes: 6 digits, a space, 100 letters and CR LF. From 1050 bytes below the
  // limit, nine lines (981) stay under and the tenth (1090) passes it, so the eleventh starts the
  // new file. The last case writes 21001 lines; with a limit of one mebibyte a file is full after
  // 9620, which gives two rotations.
  const Case cases[] = {
      {"fits", 1000, 50},
      {"crosses the limit mid-batch", kMaxLogSize - 1050, 50},
      {"already past the limit", kMaxLogSize + 1, 50},
      {"crosses twice", 0, static_cast<int>(2 * kMaxLogSize / 100 + 30)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (int i = 0; i < c.lines; ++i) lines.push_back(fmt::format("{:06} {}\r\n", i, line));
    std::string contents[2][3];
    for (int batched = 0; batched < 2; ++batched) {
      const fs::path sub = dir_ / (batched ? "batched" : "single");
      fs::remove_all(sub);
      fs::create_directories(sub);
      const fs::path log = sub / "service.log";
      WriteText(log, std::string(c.start, 'x'));
      RotateLogWriter w(log);
      if (batched) {
        ASSERT_TRUE(w.WriteLines(lines)) << c.name;
      } else {
        for (const auto& l : lines) ASSERT_TRUE(w.Write(l)) << c.name;
      }
      contents[batched][0] = ReadAll(log);
      contents[batched][1] = ReadAll(fs::path(log).concat("_1"));
      contents[batched][2] = ReadAll(fs::path(log).concat("_2"));
    }
    for (int f = 0; f < 3; ++f)
      EXPECT_EQ(contents[1][f], contents[0][f]) << c.name << ", file " << f;
  }
}

TEST_F(RotateLogWriterTest, WriteLinesFailsWithoutTheFolderAndRecovers) {
  const fs::path log = dir_ / "log" / "service.log";
  RotateLogWriter w(log);
  const std::vector<std::string> lines = {"a\r\n", "b\r\n"};
  EXPECT_FALSE(w.WriteLines(lines));
  fs::create_directories(dir_ / "log");
  ASSERT_TRUE(w.WriteLines(lines));
  EXPECT_EQ(ReadAll(log), "a\r\nb\r\n");
}

// Overrides WriteLines as well: the inherited one would pass the lines through Write, one batch
// each, and hide whether they were handed over together.
struct RecordingLinesSink : Sink {
  std::vector<std::vector<std::string>> batches;
  Status Write(std::string_view b) override {
    batches.push_back({std::string(b)});
    return {};
  }
  Status WriteLines(std::span<const std::string> lines) override {
    batches.emplace_back(lines.begin(), lines.end());
    return {};
  }
};

TEST(CrLfWriter, WriteLinesConvertsEachLineWholeAndPassesThemTogether) {
  auto rec = std::make_shared<RecordingLinesSink>();
  CrLfWriter w(rec);
  std::string lng;
  for (int i = 0; i < 3000; ++i) lng += "ab";
  lng += "\n";
  const std::vector<std::string> lines = {"one\n", lng, "a\nb\n"};
  ASSERT_TRUE(w.WriteLines(lines));
  ASSERT_EQ(rec->batches.size(), 1u);
  ASSERT_EQ(rec->batches[0].size(), 3u);
  EXPECT_EQ(rec->batches[0][0], "one\r\n");
  EXPECT_EQ(rec->batches[0][1].size(), lng.size() + 1);
  EXPECT_EQ(rec->batches[0][2], "a\r\nb\r\n");
}

// A logger that records what reaches it, one entry per call.
class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(Level level) : level_(level) {}
  const std::string& Component() const override { return name_; }
  // A smaller value is more severe: at kInfo, errors pass and debug does not.
  bool Enabled(Level level) const override { return level <= level_; }
  void Write(Level, std::string_view, std::string_view, int, std::string_view msg) override {
    calls.push_back({{std::string(msg)}, Level::kTrace});
  }
  void WriteLines(std::span<const std::string> lines, Level worst) override {
    calls.push_back({{lines.begin(), lines.end()}, worst});
  }
  struct Call {
    std::vector<std::string> lines;
    Level worst;
  };
  std::vector<Call> calls;

 private:
  std::string name_ = "lib_test";
  Level level_;
};

TEST(LineBatch, WritesWholeLinesInOrderWhenFullFlushedOrDestroyed) {
  RecordingLogger lg(Level::kInfo);
  {
    LineBatch batch(lg, 2);
    LOG_INFO_BATCH(batch, "first {}", 1);
    // The batch has room for two, so if this line took a place the batch would be written here and
    // the next check would fail.
    Q7_LOG_BATCH(batch, Level::kDebug, "not enabled");
    EXPECT_TRUE(lg.calls.empty()) << "nothing is written before the batch is full";
    LOG_ERROR_BATCH(batch, "second");
    ASSERT_EQ(lg.calls.size(), 1u);
    LOG_INFO_BATCH(batch, "third");
    batch.Flush();
    batch.Flush();  // nothing left: no empty write
    LOG_INFO_BATCH(batch, "fourth");
  }
  ASSERT_EQ(lg.calls.size(), 3u);
  ASSERT_EQ(lg.calls[0].lines.size(), 2u);
  EXPECT_EQ(lg.calls[0].worst, Level::kError);
  EXPECT_EQ(lg.calls[1].worst, Level::kInfo) << "the worst level starts again after a write";
  ASSERT_EQ(lg.calls[1].lines.size(), 1u);
  ASSERT_EQ(lg.calls[2].lines.size(), 1u);
  // Each line is the logger's own line, made when it was added.
  const std::string& first = lg.calls[0].lines[0];
  EXPECT_TRUE(first.starts_with("time=")) << first;
  EXPECT_NE(first.find(" level=info msg=\"first 1\" func="), std::string::npos) << first;
  EXPECT_NE(first.find(" file=\"logger_test.cpp:"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\n"));
  EXPECT_NE(lg.calls[0].lines[1].find("level=error msg=second"), std::string::npos);
  EXPECT_NE(lg.calls[1].lines[0].find("msg=third"), std::string::npos);
  EXPECT_NE(lg.calls[2].lines[0].find("msg=fourth"), std::string::npos);
}

TEST(LogReportState, WaitsTenSecondsAndThenOncePerDay) {
  // Static, because the state takes a plain function pointer and a lambda with captures does not
  // convert to one.
  static Clock::time_point now;
  LogReportState st([] { return now; });
  now = kT0;
  EXPECT_FALSE(st.NeedReport()) << "nothing to report";
  st.NotifyErrorFired();
  // If this later error replaced the first, the report would be due at 15 s, not at the 10 s
  // checked below.
  now = kT0 + 5s;
  st.NotifyErrorFired();  // keeps the first error's time
  now = kT0 + 9s;
  EXPECT_FALSE(st.NeedReport());
  now = kT0 + 10s;
  EXPECT_TRUE(st.NeedReport());

  st.SetLastErrorSent(now);
  EXPECT_FALSE(st.NeedReport());
  now = kT0 + 1h;
  st.NotifyErrorFired();
  // The new error is over 23 hours old, so only the day since the last report holds it back, by
  // one second.
  now = kT0 + 10s + 24h - 1s;
  EXPECT_FALSE(st.NeedReport()) << "less than a day after the last report";
  now = kT0 + 10s + 24h;
  EXPECT_TRUE(st.NeedReport());
}

using CollectLogsTest = TempDir;

TEST_F(CollectLogsTest, KeepsTheLastFiftyTrimmedPiecesOfEachReadableFile) {
  std::string service;
  for (int i = 1; i <= 120; ++i) service += "  line " + std::to_string(i) + "\r\n";
  WriteText(dir_ / "service.log", service);
  WriteText(dir_ / "install.log", "a\nmsg=\">>> [deviceLog] secret stuff\"\n\tc");
  fs::create_directories(dir_ / "login.log");  // not readable as a file

  auto logs = CollectLogs(dir_);
  // service.log and install.log remain; the two names with no file and the folder called login.log
  // are left out without an error.
  ASSERT_EQ(logs.size(), 2u);
  const auto& s = logs.at("service.log");
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.front(), "line 72");
  EXPECT_EQ(s[48], "line 120");
  EXPECT_EQ(s.back(), "") << "the final line end leaves an empty last piece";
  EXPECT_EQ(logs.at("install.log"), (std::vector<std::string>{"a", "[deviceLog] (content)", "c"}));
}

}  // namespace
}  // namespace q7::logger
