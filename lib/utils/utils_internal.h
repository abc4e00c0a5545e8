// Helpers shared by the files of this folder only.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/base/result.h"
#include "lib/logger/logger.h"

namespace q7::utils::internal {

inline logger::Logger& Log() { return logger::Component<"lib_utils">(); }

// Replaces the file's content as one step (temporary file, flush, rename), so a crash never
// leaves the value half written or empty. Errors read as WriteFile's.
Status ReplaceFile(const std::filesystem::path& path, std::string_view data, unsigned perm);

}  // namespace q7::utils::internal
