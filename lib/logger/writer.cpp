#include "lib/logger/writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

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
  std::lock_guard lock(m_);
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
  static auto* writers = new std::map<fs::path, std::shared_ptr<RotateLogWriter>>;
  std::lock_guard lock(m);
  auto& w = (*writers)[path];
  if (!w) w = std::make_shared<RotateLogWriter>(path);
  return w;
}

}  // namespace q7::logger
