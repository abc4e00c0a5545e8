/*
 * Builds a log line by appending key=value pieces to one string. FormatLine and
 * LineFormatter::Format differ in how they get the time stamp and the buffer, then share
 * AppendRest, so the text after the stamp is the same from both. Values pass through AppendValue,
 * which hands the whole value to AppendQuoted at the first byte that is not bare. The escaping
 * there keeps a line feed inside a message from splitting the entry in two.
 */
#include "lib/logger/format.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/base/utf8.h"
#include "platform/clock.h"

namespace q7::logger {
namespace {

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and pass
    // the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = Utf8SequenceLength(v, i, cp);
    if (n == 0) {  // not UTF-8: show the byte, never pass it on raw
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {  // C1 controls and line separators
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  // Reached only by a number cast to Level from outside the enum.
  return "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  // An empty value skips the loop and adds nothing, so an empty message leaves "msg=" followed
  // directly by the next key's space.
  for (unsigned char c : value) {
    if (!IsBare(c)) return AppendQuoted(out, value);
  }
  out.append(value);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::ToLocalTime(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.year, lt.month, lt.day,
                                lt.hour, lt.minute, lt.second);
  if (lt.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed separately, so the divisions work on the magnitude: -19800 gives 19800 /
    // 3600 = 5 and 330 % 60 = 30, hence "-05:30".
    const int off = lt.utc_offset_seconds < 0 ? -lt.utc_offset_seconds : lt.utc_offset_seconds;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", lt.utc_offset_seconds < 0 ? '-' : '+',
                   off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

// Everything after the time stamp: " level=... msg=... func=... file=...\n".
void AppendRest(std::string& out, Level level, std::string_view func, std::string_view file,
                int line, std::string_view msg) {
  if (auto dot = func.rfind('.'); dot != std::string_view::npos) func.remove_prefix(dot + 1);
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  out += " level=";
  AppendValue(out, LevelName(level));
  out += " msg=";
  AppendValue(out, msg);
  out += " func=";
  AppendValue(out, func);
  out += " file=";
  // "name:line" always holds a colon, so it is always quoted.
  char number[16];
  const auto conv = std::to_chars(number, number + sizeof number, line);
  AppendQuoted(out, file);
  out.pop_back();  // reopen the quotes to add ":line"
  out.push_back(':');
  out.append(number, conv.ptr);
  out += "\"\n";
}

}  // namespace

std::string FormatLine(Level level, std::chrono::system_clock::time_point t, std::string_view func,
                       std::string_view file, int line, std::string_view msg) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  // The stamp holds colons, which are not bare, so it comes out in quotes.
  AppendValue(out, Rfc3339(t));
  AppendRest(out, level, func, file, line, msg);
  return out;
}

std::string_view LineFormatter::Format(Level level, std::chrono::system_clock::time_point t,
                                       std::string_view func, std::string_view file, int line,
                                       std::string_view msg) {
  // floor rounds down before 1970 as well, so each count covers exactly one second.
  const auto second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // have_stamp_ is needed because second_ starts at 0, itself a valid second, whose first line
  // would otherwise get an empty stamp.
  if (!have_stamp_ || second != second_) {
    stamp_ = "time=";
    AppendValue(stamp_, Rfc3339(t));
    second_ = second;
    have_stamp_ = true;
  }
  line_.clear();
  line_ += stamp_;
  AppendRest(line_, level, func, file, line, msg);
  return line_;
}

}  // namespace q7::logger
