#include "lib/logger/writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

#include "lib/base/no_destructor.h"
#include "lib/logger/stderr_file.h"

namespace q7::logger {
namespace {

namespace fs = std::filesystem;

fs::path CopyPath(const fs::path& path, int n) {
  return fs::path(path).concat("_" + std::to_string(n));
}

}  // namespace

const Error& ErrShortDst() {
  static const Error err("short destination buffer");
  return err;
}

ToCRLF::Outcome ToCRLF::Transform(std::span<char> dst, std::string_view src, bool) const {
  Outcome out;
  // Runs between line feeds are copied whole; a log line holds one feed, at its end.
  while (out.read < src.size()) {
    const std::string_view rest = src.substr(out.read);
    const std::size_t run = std::min(rest.find('\n'), rest.size());
    const std::size_t room = dst.size() - out.written;
    const std::size_t n = std::min(run, room);
    std::memcpy(dst.data() + out.written, rest.data(), n);
    out.written += n;
    out.read += n;
    if (n < run || out.read == src.size()) {
      if (n < run) out.status = ErrShortDst();
      return out;
    }
    if (dst.size() - out.written < 2) {
      out.status = ErrShortDst();
      return out;
    }
    dst[out.written++] = '\r';
    dst[out.written++] = '\n';
    ++out.read;
  }
  return out;
}

Status Sink::WriteLines(std::span<const std::string> lines) {
  Status first;
  for (const std::string& line : lines) {
    if (Status st = Write(line); !st && first) first = st;
  }
  return first;
}

Status CrLfWriter::WriteLines(std::span<const std::string> lines) {
  std::vector<std::string> converted;
  converted.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string& out = converted.emplace_back();
    out.reserve(line.size() + 2);
    for (char c : line) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
  }
  return next_->WriteLines(converted);
}

Status CrLfWriter::Write(std::string_view bytes) {
  char piece[kCrLfPiece];
  const ToCRLF crlf;
  while (!bytes.empty()) {
    ToCRLF::Outcome o = crlf.Transform(piece, bytes, true);
    if (o.written > 0) {
      if (Status st = next_->Write({piece, o.written}); !st) return st;
    }
    bytes.remove_prefix(o.read);
    if (!o.status && !Is(o.status.error(), ErrShortDst())) return o.status;
  }
  return {};
}

Status RotateLogWriter::OpenLocked() {
  auto f = platform::File::Open(path_, platform::kOpenAppend | platform::kOpenCreate, 0600);
  if (!f) {
    WriteStderrFile("Failed to open log at '" + path_.string() + "'");
    return f.error();
  }
  auto size = f->Size();
  if (!size) {
    WriteStderrFile("Failed to stat log at '" + path_.string() + "'");
    return size.error();
  }
  file_ = std::move(*f);
  size_ = *size;
  return {};
}

Status RotateLogWriter::RotateLocked() {
  if (Status st = file_.Close(); !st) {
    WriteStderrFile("Failed to close log at '" + path_.string() + "'");
    return st;
  }
  std::error_code ec;  // rename and delete failures are ignored: the next write still works
  fs::remove(CopyPath(path_, kMaxLogCopies), ec);
  for (int n = kMaxLogCopies - 1; n >= 1; --n) {
    fs::rename(CopyPath(path_, n), CopyPath(path_, n + 1), ec);
  }
  fs::rename(path_, CopyPath(path_, 1), ec);
  return OpenLocked();
}

Status RotateLogWriter::Write(std::string_view bytes) {
  MutexLock lock(m_);
  return WriteLocked(bytes);
}

Status RotateLogWriter::WriteLines(std::span<const std::string> lines) {
  MutexLock lock(m_);
  // Open first: the size the lines are counted against is the file's.
  if (!file_.IsOpen()) (void)OpenLocked();
  Status first;
  std::string joined;
  auto flush = [&]() Q7_REQUIRES(m_) {
    if (joined.empty()) return;
    if (Status st = WriteLocked(joined); !st && first) first = st;
    joined.clear();
  };
  for (const std::string& line : lines) {
    // One Write per line would look at the size before this line: once the count passes the
    // limit, what is joined so far goes out and this line starts a write of its own, which
    // checks (and rotates) first.
    if (size_ + joined.size() > kMaxLogSize) flush();
    joined += line;
  }
  flush();
  return first;
}

Status RotateLogWriter::WriteLocked(std::string_view bytes) {
  if (!file_.IsOpen()) {
    if (Status st = OpenLocked(); !st) return st;
  }
  if (size_ > kMaxLogSize) {
    // Past the limit by our own count: look at the file itself before rotating it.
    auto size = file_.Size();
    if (!size) {
      WriteStderrFile("Failed to stat log at '" + path_.string() + "'");
      return size.error();
    }
    size_ = *size;
    if (size_ > kMaxLogSize) {
      if (Status st = RotateLocked(); !st) return st;
    }
  }
  Status st = file_.Write(bytes);
  // A failed write may have appended part of the bytes: count them all, so the next check
  // asks the file no later than it would otherwise.
  size_ += bytes.size();
  return st;
}

std::shared_ptr<RotateLogWriter> RotateLogWriter::For(const fs::path& path) {
  static std::mutex m;
  static NoDestructor<std::map<fs::path, std::shared_ptr<RotateLogWriter>>> writers;
  std::lock_guard lock(m);
  auto& w = (*writers)[path];
  if (!w) w = std::make_shared<RotateLogWriter>(path);
  return w;
}

}  // namespace q7::logger
