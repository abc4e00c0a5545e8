#include "lib/utils/data_folder.h"

#include <system_error>

#include "platform/file.h"
#include "platform/files.h"
#include "platform/shared_file.h"

namespace q7::utils {

namespace fs = std::filesystem;

Result<fs::path> GetDataFolder(std::string_view name) {
  // Asked for every call: a test may choose another default host between calls.
  auto common = platform::CommonAppDataFolder();
  if (!common)
    return Wrapf(common.error(), "unable to find program data path ({})", common.error());
  if (common->empty()) return Error("unable to find program data path");
  fs::path folder = *common / "Velmora" / "Q7IdentityAgent";
  if (name.empty()) return folder;
  return folder / fs::path(name).relative_path();
}

bool IsFileExist(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

Status SetFilePermForCredProvider(const fs::path& path, unsigned perm) {
  return platform::SetPermissions(path, perm);
}

Status WriteFile(const fs::path& path, std::string_view data, unsigned perm) {
  // Replaced as one step: a crash mid-write must never leave a key or version file truncated.
  Status st = platform::WriteFileAtomic(path, data, perm);
  if (st) return {};
  if (st.error().Is(platform::ErrCannotCreate())) {
    return Wrapf(st.error(), "Failed to open file '{}' ({})", path.string(), st.error());
  }
  return Wrapf(st.error(), "Failed to write file '{}' ({})", path.string(), st.error());
}

Result<std::string> ReadFileToBytes(const fs::path& path) {
  auto f = platform::File::Open(path, platform::kOpenRead);
  if (!f) return f.error();
  return f->ReadAll();
}

}  // namespace q7::utils
