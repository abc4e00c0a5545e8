/*
 * Implements file access on POSIX descriptors. File forwards its calls to an OpenFile obtained
 * from the files area of Host::Default(), so a host must be set before File::Open or
 * CommonAppDataFolder runs; PosixFiles is the files area whose Open ends in OpenPath and an
 * FdFile. WriteStdOut, WriteStdErr and SetPermissions bypass the host and call the system
 * directly. Using a file that is not open returns an error, except for Close, which then succeeds.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace q7::platform {
namespace {

Status WriteFd(int fd, std::string_view data, std::string_view what) {
  // write() may take only part of the data, so the loop drops the n bytes taken and sends the
  // rest: if 4 of 10 bytes go out first, the next round sends 6. Empty data succeeds without a
  // system call. After an error, the parts already sent stay written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastSystemError(what);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A file descriptor of this process.
class FdFile final : public OpenFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  Status Write(std::string_view data) override {
    if (fd_ < 0) return Error("write: file is not open");
    return WriteFd(fd_, data, "write");
  }

  Result<std::uint64_t> Size() const override {
    struct stat st {};
    if (fd_ < 0) return Error("stat: file is not open");
    if (::fstat(fd_, &st) != 0) return LastSystemError("stat");
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status Sync() override {
    if (fd_ < 0) return Error("sync: file is not open");
    if (::fsync(fd_) != 0) return LastSystemError("sync");
    return {};
  }

  Status Close() override {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before close() runs, so neither the destructor nor a second Close can close a
    // descriptor number that the system has since given to another file.
    int fd = std::exchange(fd_, -1);
    // The descriptor is gone after close() even when it reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return LastSystemError("close");
    return {};
  }

  // Reads from the descriptor's current offset up to the end, not from the start of the file, so a
  // read after a Write continues behind the written bytes.
  Result<std::string> ReadAll() override {
    if (fd_ < 0) return Error("read: file is not open");
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LastSystemError("read");
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Descriptor 2 becomes a duplicate of fd_ with a lifetime of its own: once this succeeds,
  // closing this file leaves standard error connected.
  Status BecomeStdErr() const override {
    if (fd_ < 0) return Error("redirect standard error: file is not open");
    int rc;
    do {
      rc = ::dup2(fd_, STDERR_FILENO);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return LastSystemError("redirect standard error");
    return {};
  }

 private:
  int fd_;
};

// The files area of this machine; its application-data folder is given.
class PosixFiles final : public Files {
 public:
  explicit PosixFiles(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}
  Result<std::unique_ptr<OpenFile>> Open(const std::filesystem::path& path, unsigned flags,
                                         unsigned perm) override {
    return posix::OpenPath(path, flags, perm);
  }
  Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                         unsigned mode) override {
    return posix::WriteFileAtomic(file, data, mode);
  }
  Result<std::optional<std::string>> ReadSharedFile(const std::filesystem::path& file) override {
    return posix::ReadSharedFile(file);
  }
  Status UpdateSharedFile(const std::filesystem::path& file,
                          const SharedFileChange& change) override {
    return posix::UpdateSharedFile(file, change);
  }
  Result<std::filesystem::path> CommonAppDataFolder() override { return app_data_; }

 private:
  const std::filesystem::path app_data_;
};

}  // namespace

namespace posix {

Result<std::unique_ptr<OpenFile>> OpenPath(const std::filesystem::path& path, unsigned flags,
                                           unsigned perm) {
  // Keeps the descriptor from being inherited by programs started through exec.
  int oflags = O_CLOEXEC;
  const bool read = flags & kOpenRead;
  const bool write = flags & (kOpenWrite | kOpenAppend);
  // Append counts as writing, so kOpenRead with kOpenAppend gives O_RDWR, and O_APPEND is added
  // below. With neither reading nor writing requested, the file opens read-only.
  oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  if (flags & kOpenAppend) oflags |= O_APPEND;
  // Combined with kOpenCreate, O_EXCL makes the open fail when the path already exists. O_NOFOLLOW
  // refuses a symbolic link as the last path component.
  if (flags & kOpenExclusive) oflags |= O_EXCL | O_NOFOLLOW;
  int fd;
  do {
    // perm matters only when the call creates the file, and the umask narrows it: 0666 under umask
    // 022 becomes 0644.
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastSystemError("open " + path.string());
  return std::unique_ptr<OpenFile>(std::make_unique<FdFile>(fd));
}

std::unique_ptr<Files> NewFiles(std::filesystem::path app_data) {
  return std::make_unique<PosixFiles>(std::move(app_data));
}

}  // namespace posix

Result<std::filesystem::path> CommonAppDataFolder() {
  return Host::Default().files().CommonAppDataFolder();
}

Result<File> File::Open(const std::filesystem::path& path, unsigned flags, unsigned perm) {
  auto open = Host::Default().files().Open(path, flags, perm);
  if (!open) return open.error();
  return File(std::move(*open));
}

Status File::Write(std::string_view data) {
  if (!open_) return Error("write: file is not open");
  return open_->Write(data);
}

Result<std::uint64_t> File::Size() const {
  if (!open_) return Error("stat: file is not open");
  return open_->Size();
}

Status File::Sync() {
  if (!open_) return Error("sync: file is not open");
  return open_->Sync();
}

Status File::Close() {
  if (!open_) return {};
  // Moving the handle out first leaves this File closed even when the close below reports an
  // error.
  auto open = std::move(open_);
  return open->Close();
}

Result<std::string> File::ReadAll() {
  if (!open_) return Error("read: file is not open");
  return open_->ReadAll();
}

Status RedirectStdErr(const File& file) {
  if (!file.open_) return Error("redirect standard error: file is not open");
  return file.open_->BecomeStdErr();
}

Status WriteStdOut(std::string_view data) { return WriteFd(STDOUT_FILENO, data, "write stdout"); }
Status WriteStdErr(std::string_view data) { return WriteFd(STDERR_FILENO, data, "write stderr"); }

// Applies the mode without the umask that narrows perm in OpenPath, and follows a symbolic link to
// its target.
Status SetPermissions(const std::filesystem::path& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    return LastSystemError("chmod " + path.string());
  }
  return {};
}

}  // namespace q7::platform
