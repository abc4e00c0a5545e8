// The data folder "Velmora/Q7IdentityAgent" inside the machine-wide application-data folder,
// and the small file operations every Part uses on it. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::utils {

// The data folder for an empty name, else the named path inside it ("data/verifier.db" is
// joined with a path separator). Errors: "unable to find program data path (...)".
Result<std::filesystem::path> GetDataFolder(std::string_view name = {});

bool IsFileExist(const std::filesystem::path& path);

// Sets the permission bits of a file or folder (0755, 0600, ...).
Status SetFilePermForCredProvider(const std::filesystem::path& path, unsigned perm);

// Replaces the file's content with `data` as one step (temporary file, flush, rename, folder
// flush), permission bits `perm` set on every write: a crash leaves the old content or the
// new, never a truncated file. Errors: "Failed to open file '<path>' (...)" when the file
// cannot be created, "Failed to write file '<path>' (...)" otherwise.
Status WriteFile(const std::filesystem::path& path, std::string_view data, unsigned perm);

// The whole file. The open error is returned unchanged.
Result<std::string> ReadFileToBytes(const std::filesystem::path& path);

}  // namespace q7::utils
