// The version files of the agent's stored state ("config_version" and the databases'): decimal
// digits and nothing else. A library of its own below the updaters, so a reader of these files
// (the fuzz target) needs nothing of the stores they version.
#pragma once

#include <filesystem>

#include "lib/base/result.h"

namespace q7::updater {

// A version file holds decimal digits (an optional sign) and nothing else, not even a line
// end; anything else is a read failure.
Result<int> getVersionFromFile(const std::filesystem::path& path);
Status setVersionToFile(const std::filesystem::path& path, int version);

}  // namespace q7::updater
