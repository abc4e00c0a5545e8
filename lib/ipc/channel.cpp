/*
 * Carries payloads over one pipe connection in both directions. Incoming bytes collect in a
 * fixed-size buffer that StringIpc searches for the delimiter, and ChannelPipe passes each frame
 * through the cipher once one is set. Outgoing payloads take the reverse path, sealed first and
 * framed second, so the size limit applies to the sealed form. Buffers that may hold plaintext are
 * wiped after use, which is why they are sized once instead of growing.
 */
#include "lib/ipc/channel.h"

#include <algorithm>
#include <new>

#include "lib/base/bytes.h"
#include "lib/crypto/cipher.h"
#include "lib/ipc/log.h"

namespace q7::ipc {
namespace {

std::string ToString(Bytes& bytes) {
  std::string out(bytes.begin(), bytes.end());
  SecureZero(bytes);
  return out;
}

}  // namespace

const Error& ErrFrameTooLong() {
  static const Error err("frame too long");
  return err;
}

StringIpc::StringIpc(platform::PipeConnection& conn, std::string delimiter)
    : conn_(conn), delimiter_(std::move(delimiter)) {
  // Read never grows the buffer beyond this size, so it is not reallocated later and leaves no
  // unwiped copy in freed memory.
  buf_.reserve(kMaxFrameBuffer);
}

Result<std::optional<std::string>> StringIpc::Read() {
  const std::size_t dlen = delimiter_.size();
  // The deadline is set once per call and covers all the reads in the loop, so a peer sending byte
  // by byte does not extend it.
  conn_.SetReadDeadline(read_limit_.count() > 0 ? std::chrono::steady_clock::now() + read_limit_
                                                : std::chrono::steady_clock::time_point::max());
  for (;;) {
    const std::size_t avail = buf_.size() - start_;
    // Resume the search where the last one stopped, less a partial delimiter.
    const std::size_t from = start_ + (scanned_ >= dlen ? scanned_ - dlen + 1 : 0);
    // With the 13-byte delimiter and 20 bytes already scanned, the search resumes at offset 8 and
    // looks again at 12 bytes, the longest piece of a delimiter that can end the input.
    const std::size_t pos = buf_.find(delimiter_, from);
    if (pos != std::string::npos) {
      std::string payload = buf_.substr(start_, pos - start_);
      start_ = pos + dlen;
      scanned_ = 0;
      return payload;
    }
    scanned_ = avail;
    // Input left at the end of the stream counts as a last frame without delimiter; the call after
    // it finds nothing and reports the end.
    if (eof_) {
      if (avail == 0) return std::optional<std::string>();
      std::string payload = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      return payload;
    }
    // This also guarantees free room below, so a read of zero bytes can only mean the end of the
    // stream.
    if (avail >= kMaxFrameBuffer) return ErrFrameTooLong();

    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t used = buf_.size();
    // Only what arrives is written: the free room is not filled first (the buffer's bytes are
    // wiped when the framer ends).
    Result<std::size_t> n = 0;
    buf_.resize_and_overwrite(kMaxFrameBuffer, [&](char* p, std::size_t size) {
      n = conn_.Read(std::span(reinterpret_cast<std::uint8_t*>(p) + used, size - used));
      return used + (n ? *n : 0);
    });
    high_ = std::max(high_, buf_.size());
    // What was buffered stays in place after a failed read, and a later call continues from it.
    if (!n) return n.error();
    if (*n == 0) eof_ = true;
  }
}

StringIpc::~StringIpc() {
  // Frames read earlier may still sit in the buffer's room past its current end.
  buf_.resize_and_overwrite(std::max(high_, buf_.size()), [](char* p, std::size_t size) {
    SecureZero(p, size);
    return std::size_t{0};
  });
}

Status StringIpc::Write(std::string_view payload) {
  if (payload.size() > kMaxFrameBuffer - delimiter_.size()) {
    // The peer could not read it: the request fails here, and the connection stays usable.
    Error err = Wrapf(ErrFrameTooLong(), "{} ({} bytes to write, at most {})", ErrFrameTooLong(),
                      payload.size(), kMaxFrameBuffer - delimiter_.size());
    LOG_ERROR(Log(), "{}", err);
    return err;
  }
  std::string frame;
  frame.reserve(payload.size() + delimiter_.size());
  frame.append(payload).append(delimiter_);
  Status st = conn_.Write(AsBytes(frame));
  SecureZero(frame);
  if (!st) LOG_ERROR(Log(), "{}", st.error());
  return st;
}

std::unique_ptr<StringIpc> NewStringIpc(platform::PipeConnection& conn,
                                        std::string_view delimiter) {
  // An empty delimiter matches at any position and marks no frame end; one as large as the buffer
  // would leave Write no room for a payload.
  if (delimiter.empty() || delimiter.size() >= kMaxFrameBuffer) {
    LOG_ERROR(Log(), "memory error");
    return nullptr;
  }
  try {
    return std::make_unique<StringIpc>(conn, std::string(delimiter));  // its buffer is reserved
  } catch (const std::bad_alloc&) {
    LOG_ERROR(Log(), "memory error");
    return nullptr;
  }
}

EncryptedChannel::~EncryptedChannel() = default;

Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<std::uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    const std::size_t size = key.size();
    SecureZero(key);
    return Errorf("invalid AES key size {}", size);
  }
  auto slot = SessionKey::Take(key);
  if (!slot) return slot.error();
  // The constructor is private and only this function is a friend, so std::make_unique cannot be
  // used.
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(std::move(*slot)));
}

Result<std::string> EncryptedChannel::Read(std::string_view box) {
  auto plain = crypto::Decrypt(AsBytes(box), key_.Bytes());
  if (!plain) return plain.error();
  return ToString(*plain);
}

Result<std::string> EncryptedChannel::Write(std::string_view plaintext) {
  auto box = crypto::Encrypt(AsBytes(plaintext), key_.Bytes());
  if (!box) return box.error();
  return std::string(box->begin(), box->end());
}

Result<std::optional<std::string>> ChannelPipe::Read() {
  auto payload = framer_->Read();
  // Errors, the end of the stream and plain frames pass through unchanged. An empty frame on a
  // sealed connection is still given to the cipher.
  if (!payload || !*payload || !cipher_) return payload;
  auto opened = cipher_->Read(**payload);
  if (!opened) return opened.error();
  return std::optional<std::string>(std::move(*opened));
}

Status ChannelPipe::Write(std::string_view payload) {
  if (!cipher_) return framer_->Write(payload);
  auto sealed = cipher_->Write(payload);
  if (!sealed) return sealed.error();
  return framer_->Write(*sealed);
}

Result<std::unique_ptr<platform::PipeListener>> Listen(std::string_view name) {
  return platform::ListenPipe(name);
}

Result<std::unique_ptr<platform::PipeConnection>> Dial(std::string_view name) {
  return platform::DialPipe(name);
}

}  // namespace q7::ipc
