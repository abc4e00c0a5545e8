// The pipe below the level of actions: cutting a connection's byte stream into frames
// (StringIpc), sealing frames with the session key once a connection is authenticated
// (EncryptedChannel), and the per-connection object higher layers read and write
// (ChannelPipe). A ChannelPipe, its framer and its cipher belong to one connection and are
// used by that connection's thread only; they hold no locks. The connection must outlive them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/ipc/session_key.h"
#include "platform/pipe.h"

namespace q7::ipc {

// The name of the service pipe and the bytes that end every frame on it.
inline constexpr std::string_view kPipeName = R"(\\.\pipe\velmq7ia-service)";
inline constexpr std::string_view kFrameDelimiter = "^^2552*1814^^";
// Unconsumed input the reader keeps; a frame plus its delimiter must fit.
inline constexpr std::size_t kMaxFrameBuffer = 65536;

// "frame too long": a frame longer than the reader's buffer.
const Error& ErrFrameTooLong();

// A source and sink of whole frames.
class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next payload; empty (and no error) once the stream has ended.
  virtual Result<std::optional<std::string>> Read() = 0;
  // A payload that would not fit the reader's buffer with its framing fails with
  // ErrFrameTooLong and nothing is written.
  virtual Status Write(std::string_view payload) = 0;
  // From the next Read on, each Read must have its frame within `limit` (zero: no limit)
  // or fails with platform::ErrPipeTimeout.
  virtual void SetReadLimit(std::chrono::milliseconds limit) = 0;
};

// A transformation of payloads: Write seals, Read opens.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<std::string> Read(std::string_view box) = 0;
  virtual Result<std::string> Write(std::string_view plaintext) = 0;
};

// The delimiter framer over one pipe connection.
class StringIpc final : public IChannel {
 public:
  StringIpc(platform::PipeConnection& conn, std::string delimiter);
  ~StringIpc() override;  // wipes every byte the buffer ever held
  Result<std::optional<std::string>> Read() override;
  // Payload and delimiter go out in one write on the connection.
  Status Write(std::string_view payload) override;
  void SetReadLimit(std::chrono::milliseconds limit) override { read_limit_ = limit; }

 private:
  platform::PipeConnection& conn_;
  const std::string delimiter_;
  std::string buf_;  // unconsumed input: buf_[start_, end)
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already searched for the delimiter
  std::size_t high_ = 0;     // the most bytes buf_ ever held
  bool eof_ = false;
  std::chrono::milliseconds read_limit_{0};
};

// Null (after logging "memory error") when the framer cannot be made; the caller then drops
// the connection. An empty delimiter, or one that cannot fit the buffer, counts as such.
std::unique_ptr<StringIpc> NewStringIpc(platform::PipeConnection& conn, std::string_view delimiter);

// AES-256-GCM sealing of frames: nonce(12) | ciphertext | tag(16), fresh random nonce per
// frame, no additional data. Holds the session key in a slot of locked memory (session_key.h),
// wiped and given back on destruction.
class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override;
  Result<std::string> Read(std::string_view box) override;
  Result<std::string> Write(std::string_view plaintext) override;

 private:
  friend Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<std::uint8_t> key);
  explicit EncryptedChannel(SessionKey key) : key_(std::move(key)) {}
  SessionKey key_;
};

// Takes the session key and zeroes the caller's copy. A length AES does not accept (16, 24
// or 32 bytes) is an error, and so is a full session key pool.
Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<std::uint8_t> key);

// What every higher layer reads and writes: the framer and, once the connection is
// authenticated, the cipher layer. (The names follow the pipe's protocol: a ChannelPipe is a
// channel of frames, an EncryptedChannel is the sealing step of such a pipe.)
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(std::unique_ptr<IChannel> framer) : framer_(std::move(framer)) {}
  Result<std::optional<std::string>> Read() override;
  Status Write(std::string_view payload) override;
  void SetReadLimit(std::chrono::milliseconds limit) override { framer_->SetReadLimit(limit); }
  // Installs (or replaces) the cipher layer; both directions are sealed from the next frame.
  void SetCipher(std::unique_ptr<IPipe> cipher) { cipher_ = std::move(cipher); }
  bool Sealed() const { return cipher_ != nullptr; }

 private:
  std::unique_ptr<IChannel> framer_;
  std::unique_ptr<IPipe> cipher_;  // absent while the connection is plain
};

// The service pipe's listener (owner-only, refused when another live listener owns the name)
// and a client connection to it.
Result<std::unique_ptr<platform::PipeListener>> Listen(std::string_view name);
Result<std::unique_ptr<platform::PipeConnection>> Dial(std::string_view name);

}  // namespace q7::ipc
