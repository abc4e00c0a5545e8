// The service pipe below the actions: the delimiter framer over a connection that delivers
// the input in chunks of varying size, and the opening of sealed frames (AES-256-GCM). What
// must hold: the frames read give back the input exactly, none is longer than the buffer or
// holds the delimiter, a frame that was not sealed with the session key never opens, and a
// sealed frame written by one end opens to the same bytes at the other.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/base/bytes.h"
#include "lib/ipc/channel.h"
#include "platform/pipe.h"

namespace {

using q7::fuzz::Check;

// A connection whose reads return `in` in chunks of 1..17 bytes (the pattern from `seed`),
// and whose writes are collected.
class FakeConnection final : public q7::platform::PipeConnection {
 public:
  FakeConnection(std::string_view in, std::uint8_t seed) : in_(in), seed_(seed) {}
  q7::Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    std::size_t n =
        std::min({out.size(), in_.size() - pos_, std::size_t{1} + (seed_ + calls_) % 17});
    if (seed_ & 0x80) n = std::min(out.size(), in_.size() - pos_);  // as much as fits
    ++calls_;
    std::copy_n(in_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  q7::Status Write(std::span<const std::uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  q7::Status Close() override { return {}; }
  std::string written;

 private:
  std::string_view in_;
  std::uint8_t seed_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

std::unique_ptr<q7::ipc::EncryptedChannel> Cipher() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto c = q7::ipc::NewEncryptedChannel(key);
  Check(c.has_value());
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Now and then a run longer than the framer's buffer, to reach "frame too long".
  if ((seed & 0x41) == 0x41) input.append(q7::ipc::kMaxFrameBuffer + 3, 'x');
  const std::string_view delim = q7::ipc::kFrameDelimiter;

  // Framing: the frames and their delimiters rebuild the input.
  {
    FakeConnection conn(input, seed);
    auto framer = q7::ipc::NewStringIpc(conn, delim);
    Check(framer != nullptr);
    std::string rebuilt;
    bool too_long = false;
    for (;;) {
      auto frame = framer->Read();
      if (!frame) {
        Check(q7::Is(frame.error(), q7::ipc::ErrFrameTooLong()));
        too_long = true;
        break;
      }
      if (!*frame) break;
      Check((*frame)->find(delim) == std::string::npos);
      Check((*frame)->size() < q7::ipc::kMaxFrameBuffer);
      rebuilt.append(**frame).append(delim);
    }
    if (too_long) {
      Check(input.compare(0, rebuilt.size(), rebuilt) == 0);
      Check(input.size() - rebuilt.size() >= q7::ipc::kMaxFrameBuffer - delim.size());
    } else {
      // The last frame may have ended the stream without a delimiter.
      Check(rebuilt == input || (rebuilt.size() == input.size() + delim.size() &&
                                 rebuilt.compare(0, input.size(), input) == 0));
    }
  }

  // Opening: bytes that were never sealed with the key are refused, whole or framed.
  auto reader_cipher = Cipher();
  const std::string_view box(reinterpret_cast<const char*>(data), size);
  Check(!reader_cipher->Read(box).has_value());

  // Sealing round trip through the framer: what one end writes, the other reads back.
  FakeConnection out("", 0);
  q7::ipc::ChannelPipe writer(q7::ipc::NewStringIpc(out, delim));
  writer.SetCipher(Cipher());
  Check(writer.Write(box).has_value());
  FakeConnection in(out.written, seed);
  q7::ipc::ChannelPipe reader(q7::ipc::NewStringIpc(in, delim));
  reader.SetCipher(std::move(reader_cipher));
  auto opened = reader.Read();
  // A sealed frame that happens to contain the delimiter splits; the odds are negligible
  // (a 13-byte match in random bytes), so any failure here is a real fault.
  Check(opened.has_value() && opened->has_value() && **opened == box);
  return 0;
}
