// Password entry for the tools: one line from standard input, echo off on a terminal.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/accounts.h"
#include "platform/sys_error.h"

namespace q7::platform {

Result<std::string> ReadSecretLine(std::FILE* in) {
  const int fd = ::fileno(in);
  termios saved{};
  const bool tty = fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away what was typed before the prompt.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return LastSystemError("tcsetattr");
    // The prompt goes to standard error, so standard output stays free for results.
    std::fputs("Password: ", stderr);
  }
  std::string line;
  // Tells an empty line, which is an empty password, from end of input, which is an error.
  bool got_any = false;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  // A line ended with CR LF loses both.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got_any) return Error("no password on standard input");
  return line;
}

}  // namespace q7::platform
