// One small file shared between processes (the agent, q7-host, q7-install, tests): readers
// and writers take an exclusive lock on "<file>.lock", and a change replaces the file
// atomically (write to a temporary file, flush, rename), so no reader ever sees half a file
// and two concurrent read-modify-write cycles never lose a change. Safe from any thread. The
// functions here go through the default host's files area (platform/files.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/result.h"

namespace q7::platform {

// What UpdateSharedFile does to a file: the current content (nullopt when missing) in, the new
// content out.
using SharedFileChange =
    std::function<Result<std::string>(const std::optional<std::string>& current)>;

// The file's content, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadSharedFile(const std::filesystem::path& file);

// Reads the current content (nullopt when missing), passes it to `change`, and writes what
// `change` returns, all under the lock. An error from `change` leaves the file untouched.
Status UpdateSharedFile(const std::filesystem::path& file, const SharedFileChange& change);

// Writes `data` to `file` atomically (temporary file, fsync, rename, fsync of the folder),
// with permission bits `mode` set on every write. No lock: for files that have one writer.
// A crash or failure at any point leaves the old content or the new one, never a mix. When
// the temporary file cannot be created, the error's cause chain holds ErrCannotCreate().
// After a successful write it removes the temporary files ("<name>.tmp.<pid>.<n>") that
// writers which have since died left in the same folder.
const Error& ErrCannotCreate();
Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                       unsigned mode = 0600);

}  // namespace q7::platform
