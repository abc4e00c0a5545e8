// The log file writers. RotateLogWriter appends to one log file and rotates it into 16 numbered
// copies once it passes 1 MiB; one exists per path and its mutex serialises every write and
// rotation. CrLfWriter turns line feeds into CR LF on the way and hands the result on in pieces
// of at most 4096 bytes. Both are safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "platform/file.h"

namespace q7::logger {

inline constexpr std::uint64_t kMaxLogSize = 1 << 20;
inline constexpr int kMaxLogCopies = 16;
inline constexpr std::size_t kCrLfPiece = 4096;

// "short destination buffer": the destination has no room for the next byte (or for both
// bytes of an expanded line feed).
const Error& ErrShortDst();

// A stateless streaming transform: every byte is copied, a line feed becomes CR LF (also when a
// CR already precedes it).
struct ToCRLF {
  struct Outcome {
    std::size_t written = 0;
    std::size_t read = 0;
    Status status;
  };
  Outcome Transform(std::span<char> dst, std::string_view src, bool at_eof) const;
  void Reset() {}
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Writes whole lines in order, as Write of each would (this default does exactly that); a
  // writer may join them into fewer writes. The first failure is returned, the rest still tried.
  virtual Status WriteLines(std::span<const std::string> lines);
};

class RotateLogWriter : public Sink {
 public:
  explicit RotateLogWriter(std::filesystem::path path) : path_(std::move(path)) {}
  // Opens the file if none is open, rotates when it is past the limit, then writes. Failures
  // of the file are written to the standard-error file and returned (the bytes are dropped).
  Status Write(std::string_view bytes) override;
  // Joins the lines into as few writes as rotation allows: the file is checked and rotated at
  // exactly the line where one Write per line would, and no line is split between files.
  Status WriteLines(std::span<const std::string> lines) override;
  const std::filesystem::path& Path() const { return path_; }

  // The one writer of `path` in this process.
  static std::shared_ptr<RotateLogWriter> For(const std::filesystem::path& path);

 private:
  Status OpenLocked() Q7_REQUIRES(m_);
  Status RotateLocked() Q7_REQUIRES(m_);
  Status WriteLocked(std::string_view bytes) Q7_REQUIRES(m_);

  const std::filesystem::path path_;
  Mutex m_;
  // The file is not open until the first write or after a failure. This writer owns it, so it
  // counts what it appends instead of asking the system before every write; the count starts
  // from the file's size when opened and is checked against the file again only when it passes
  // the limit.
  platform::File file_ Q7_GUARDED_BY(m_);
  std::uint64_t size_ Q7_GUARDED_BY(m_) = 0;
};

class CrLfWriter : public Sink {
 public:
  explicit CrLfWriter(std::shared_ptr<Sink> next) : next_(std::move(next)) {}
  // Converts and forwards `bytes` in pieces of at most kCrLfPiece bytes.
  Status Write(std::string_view bytes) override;
  // Converts each line whole and forwards them together.
  Status WriteLines(std::span<const std::string> lines) override;

 private:
  const std::shared_ptr<Sink> next_;
};

}  // namespace q7::logger
