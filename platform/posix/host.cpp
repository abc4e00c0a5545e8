#include <cstdlib>

#include "platform/host.h"

namespace q7::platform {

std::filesystem::path HostRoot() {
  const char* root = std::getenv("Q7_HOST_ROOT");
  if (root != nullptr && *root != '\0') return root;
  return "/var/lib/velmq7ia";
}

Result<std::filesystem::path> CommonAppDataFolder() { return HostRoot() / "ProgramData"; }

std::filesystem::path HostPath(std::string_view name) { return HostRoot() / name; }

}  // namespace q7::platform
