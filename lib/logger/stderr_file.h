// The standard-error file ("stderr.txt" in the log folder): opened once, kept open for the
// rest of the process, and made the process's standard error so that whatever the runtime
// writes there (a crash report) lands in it. Safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/base/result.h"

namespace q7::logger {

// Opens (creating) `path` for appending, writes the start marker "\n\nInit at <local time>\n\r\n"
// and redirects standard error into it. Returns the open or the redirection failure.
Status InitStdErrFile(const std::filesystem::path& path);

// Writes `text` and CR LF to the standard-error file (to standard error before
// InitStdErrFile). Used for failures of the log file itself.
void WriteStderrFile(std::string_view text);

}  // namespace q7::logger
