// The simulated machine. Everything the host layer keeps (application-data folder, registry,
// account store, certificate store, pipe, hardware fixtures) lives under one folder, the host
// root, so tests and fleet simulations can run many independent agents on one machine.
// The root is read from Q7_HOST_ROOT on every call (default /var/lib/velmq7ia).
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

std::filesystem::path HostRoot();

// The machine-wide application-data folder (what Windows calls the common application data
// folder): <host root>/ProgramData.
Result<std::filesystem::path> CommonAppDataFolder();

// A path inside the host root, e.g. HostPath("registry.json").
std::filesystem::path HostPath(std::string_view name);

}  // namespace q7::platform
