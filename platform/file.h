// Open files of the host layer: one owned handle per File, closed when the File goes away.
// The agent's files (settings, device status, logs, the standard-error file) are opened here
// so that permission bits, appending and flushing to disk mean the same on every backend.
// A File is used by one thread at a time; distinct Files are independent. What an open file
// does is its host's: a File owns an OpenFile that the host's files area made (see
// platform/files.h), so a wrapping host can change what a write does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenTruncate = 1u << 3,
  kOpenAppend = 1u << 4,
  // With kOpenCreate: the file must not exist yet (nor be a symbolic link), so nobody else can
  // have made it first or point it elsewhere.
  kOpenExclusive = 1u << 5,
};

// One open file of a host. Closed when destroyed.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Result<std::uint64_t> Size() const = 0;
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  virtual Result<std::string> ReadAll() = 0;
  // Makes this file the process's standard error.
  virtual Status BecomeStdErr() const = 0;
};

class File {
 public:
  File() = default;
  explicit File(std::unique_ptr<OpenFile> open) : open_(std::move(open)) {}
  // Opens `path` through the default host's files area (Files::Open).
  static Result<File> Open(const std::filesystem::path& path, unsigned flags, unsigned perm = 0600);

  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() = default;

  bool IsOpen() const { return open_ != nullptr; }
  // Writes every byte (retrying short writes).
  Status Write(std::string_view data);
  Result<std::uint64_t> Size() const;
  // Flushes the file's data to the disk.
  Status Sync();
  // Closes the handle; the File is then not open whatever the result.
  Status Close();
  // Reads from the current position to the end.
  Result<std::string> ReadAll();

 private:
  friend Status RedirectStdErr(const File& file);
  std::unique_ptr<OpenFile> open_;
};

// Makes `file` the process's standard error (what the runtime writes there lands in it).
Status RedirectStdErr(const File& file);

// Writes straight to the process's standard output / standard error, retrying short writes.
Status WriteStdOut(std::string_view data);
Status WriteStdErr(std::string_view data);

// Sets the permission bits of a file or folder.
Status SetPermissions(const std::filesystem::path& path, unsigned perm);

}  // namespace q7::platform
