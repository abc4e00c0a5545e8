/*
 * Tests the framer, the cipher and their combination without a real pipe. A scripted connection
 * feeds chosen chunks to the reader and records each write, so a test can control where the stream
 * is split and count the calls made. Bytes recorded on one connection can be replayed as the input
 * of another, which is how the last test checks both directions. Key slots are counted relative to
 * the number in use when the test starts.
 */
#include "lib/ipc/channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include "lib/crypto/protector.h"

#include <deque>
#include <string>
#include <vector>

namespace q7::ipc {
namespace {

const std::string D(kFrameDelimiter);

// A connection that hands out scripted chunks, then end of stream (or an error), and records
// every write call.
class ScriptedConn : public platform::PipeConnection {
 public:
  explicit ScriptedConn(std::vector<std::string> chunks, bool fail_at_end = false)
      : chunks_(chunks.begin(), chunks.end()), fail_at_end_(fail_at_end) {}

  // Gives out at most one chunk per call and keeps what did not fit for the next, so chunk
  // boundaries reach the framer as written. An empty chunk would return zero and look like the end
  // of the stream.
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (chunks_.empty()) {
      if (fail_at_end_) return Error("read pipe: connection reset by peer");
      return std::size_t{0};
    }
    std::string& c = chunks_.front();
    const std::size_t n = std::min(out.size(), c.size());
    std::copy_n(c.begin(), n, out.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  // Deadlines are ignored, so read limits have no effect in these tests.
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  Status Write(std::span<const std::uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  Status Close() override { return {}; }
  // Lets a writer feed a reader: what was written becomes readable.
  void Feed(const std::string& bytes) { chunks_.push_back(bytes); }

  std::vector<std::string> writes;

 private:
  std::deque<std::string> chunks_;
  bool fail_at_end_;
};

struct Outcome {
  std::vector<std::string> frames;
  std::string error;  // empty: the stream ended cleanly
};

// Reads until the stream ends or fails, and keeps the frames received before a failure so that
// both can be checked.
Outcome ReadAll(IChannel& ch) {
  Outcome out;
  for (;;) {
    auto r = ch.Read();
    if (!r) {
      out.error = r.error().Message();
      return out;
    }
    if (!*r) return out;
    out.frames.push_back(**r);
  }
}

// The two endings differ: after a clean end the unfinished "tail" is delivered as a frame, while
// after a read failure the unfinished "y" is not, and only the error is reported.
TEST(StringIpc, CutsStreamsIntoFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
    bool fail_at_end = false;
  };
  const std::string two = "{\"a\":1}" + D + "{\"b\":2}" + D;
  std::vector<std::string> bytewise;
  // Each character becomes a chunk of its own, so the delimiter is completed only by its
  // thirteenth read and the overlap in the search is exercised.
  for (char c : two) bytewise.emplace_back(1, c);
  const Case cases[] = {
      {"two frames in one write", {two}, {"{\"a\":1}", "{\"b\":2}"}},
      {"delimiter split across writes", {"hel", "lo^^2552", "*1814", "^^"}, {"hello"}},
      {"one byte at a time", bytewise, {"{\"a\":1}", "{\"b\":2}"}},
      {"last frame without delimiter", {"x" + D + "tail"}, {"x", "tail"}},
      {"delimiter first is an empty frame", {D + "abc" + D}, {"", "abc"}},
      {"partial delimiter at the end is payload", {"abc^^2552"}, {"abc^^2552"}},
      {"clean end", {}, {}},
      {"read failure", {"x" + D + "y"}, {"x"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConn conn(c.chunks, c.fail_at_end);
    auto framer = NewStringIpc(conn, kFrameDelimiter);
    ASSERT_NE(framer, nullptr);
    Outcome got = ReadAll(*framer);
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(got.error.empty(), !c.fail_at_end) << got.error;
  }
}

TEST(StringIpc, BoundsAFrameAtTheBufferSize) {
  const std::size_t max_payload = kMaxFrameBuffer - D.size();
  // 65,536 bytes of buffer less the 13 of the delimiter.
  ASSERT_EQ(max_payload, 65523u);
  {
    // The largest frame, then another one behind it: the buffer is reused.
    ScriptedConn conn({std::string(max_payload, 'a') + D + std::string(max_payload, 'b') + D});
    StringIpc framer(conn, D);
    Outcome got = ReadAll(framer);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0], std::string(max_payload, 'a'));
    EXPECT_EQ(got.frames[1], std::string(max_payload, 'b'));
    EXPECT_TRUE(got.error.empty());
  }
  {
    // One byte too many: once "ok" is consumed, the buffer fills with 65,524 payload bytes and 12
    // of the 13 delimiter bytes, so no delimiter is found. The frame before it is still delivered.
    ScriptedConn conn({"ok" + D + std::string(max_payload + 1, 'a') + D});
    StringIpc framer(conn, D);
    Outcome got = ReadAll(framer);
    EXPECT_EQ(got.frames, std::vector<std::string>{"ok"});
    EXPECT_EQ(got.error, ErrFrameTooLong().Message());
  }
}

TEST(StringIpc, WritesPayloadAndDelimiterInOneCall) {
  ScriptedConn conn({});
  StringIpc framer(conn, D);
  ASSERT_TRUE(framer.Write("{}"));
  // An empty payload is legal and goes out as the delimiter alone.
  ASSERT_TRUE(framer.Write(""));
  EXPECT_EQ(conn.writes, (std::vector<std::string>{"{}" + D, D}));
  EXPECT_EQ(NewStringIpc(conn, ""), nullptr);
}

// The peer's reader keeps at most 65,536 bytes: a frame that would not fit is refused before
// anything is written, plain or sealed (the box adds 28 bytes), and the channel stays usable.
TEST(StringIpc, RefusesToWriteAFrameThePeerCannotRead) {
  const std::size_t max_payload = kMaxFrameBuffer - D.size();
  ScriptedConn conn({});
  StringIpc framer(conn, D);
  ASSERT_TRUE(framer.Write(std::string(max_payload, 'a')));
  auto refused = framer.Write(std::string(max_payload + 1, 'b'));
  ASSERT_FALSE(refused);
  // The refusal's message carries the sizes, so it is recognised by its cause and not by its text.
  EXPECT_TRUE(refused.error().Is(ErrFrameTooLong()));
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(conn.writes[0].size(), kMaxFrameBuffer);

  ScriptedConn sealed_conn({});
  ChannelPipe sealed(NewStringIpc(sealed_conn, kFrameDelimiter));
  std::vector<std::uint8_t> key(32, 9);
  auto cipher = NewEncryptedChannel(key);
  ASSERT_TRUE(cipher);
  sealed.SetCipher(std::move(*cipher));
  // Sealing adds 28 bytes: 65,496 become 65,524, one over the limit, while the 65,495 of the next
  // line become 65,523 and fill the buffer exactly with the delimiter.
  EXPECT_FALSE(sealed.Write(std::string(max_payload - 27, 'c')));
  EXPECT_TRUE(sealed.Write(std::string(max_payload - 28, 'c')));
  EXPECT_TRUE(sealed.Write("{}"));
  // The refused frame left no write behind; the two recorded are the largest frame and "{}".
  ASSERT_EQ(sealed_conn.writes.size(), 2u);
  EXPECT_EQ(sealed_conn.writes[0].size(), kMaxFrameBuffer);
}

// Callers keep the result in a variable, because making a channel needs a writable key and zeroes
// it.
std::vector<std::uint8_t> Key(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

TEST(EncryptedChannel, SealsEachFrameWithAFreshNonce) {
  auto key = Key(7);
  auto ch = NewEncryptedChannel(key);
  ASSERT_TRUE(ch);
  EXPECT_EQ(key, Key(0)) << "the caller's copy of the key is wiped";

  auto a = (*ch)->Write("{\"action\":\"get_random_key\"}");
  auto b = (*ch)->Write("{\"action\":\"get_random_key\"}");
  ASSERT_TRUE(a && b);
  // 27 bytes of text plus a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(a->size(), 27u + 28u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_EQ(*(*ch)->Read(*a), "{\"action\":\"get_random_key\"}");

  auto other_key = Key(8);
  auto other = NewEncryptedChannel(other_key);
  ASSERT_TRUE(other);
  std::string altered_tag = *a;
  altered_tag.back() ^= 1;
  std::string altered_body = *a;
  // Index 14 lies behind the 12-byte nonce, so this changes ciphertext, while the last byte
  // changed above belongs to the tag.
  altered_body[14] ^= 1;
  // The shortened boxes cover 27 bytes, one less than nonce and tag need, then nothing at all,
  // then a nonce alone.
  for (const std::string& bad :
       {altered_tag, altered_body, a->substr(0, 27), std::string(), a->substr(0, 12)}) {
    EXPECT_FALSE((*ch)->Read(bad)) << bad.size();
  }
  EXPECT_FALSE((*other)->Read(*a));

  for (std::size_t len : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> k(len, 1);
    auto bad = NewEncryptedChannel(k);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), fmt::format("invalid AES key size {}", len));
  }
}

// The session key is not in the channel object on the heap but in a slot of a locked pool of
// its own, bounded so that connections cannot take the pages other secrets live in.
TEST(EncryptedChannel, KeyLivesInItsOwnBoundedLockedPool) {
  std::vector<std::uint8_t> key(32);
  // The 32 values run from 3 to 220 without repeating, so a match in the object's memory would be
  // the key and not some uniform filling.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Copied before the channel is made, since that wipes the original.
  const std::vector<std::uint8_t> expected = key;
  const std::size_t protector_pages = crypto::LockedPoolFreePages();
  const std::size_t before = SessionKeysInUse();
  {
    auto ch = NewEncryptedChannel(key);
    ASSERT_TRUE(ch);
    const auto* object = reinterpret_cast<const char*>(ch->get());
    EXPECT_EQ(::memmem(object, sizeof(EncryptedChannel), expected.data(), expected.size()), nullptr)
        << "the key is a copy inside the heap object";
    EXPECT_EQ(SessionKeysInUse(), before + 1);
  }
  EXPECT_EQ(SessionKeysInUse(), before);

  std::vector<std::unique_ptr<EncryptedChannel>> open;
  // Takes every slot still free, so the next request must be refused.
  for (std::size_t i = before; i < kMaxSessionKeys; ++i) {
    auto k = Key(static_cast<std::uint8_t>(i));
    auto ch = NewEncryptedChannel(k);
    ASSERT_TRUE(ch) << i << ": " << ch.error().Message();
    open.push_back(std::move(*ch));
  }
  auto k = Key(1);
  auto refused = NewEncryptedChannel(k);
  ASSERT_FALSE(refused);
  // Only the start of the message is compared; whatever follows it may vary.
  EXPECT_EQ(refused.error().Message().rfind("no locked memory for the session key", 0), 0u);
  EXPECT_EQ(k, Key(0)) << "a refused key is wiped too";
  EXPECT_EQ(crypto::LockedPoolFreePages(), protector_pages) << "the Protector pool is not drawn on";
  open.pop_back();
  // The refusal wiped the key, so it is filled again. The channel made next is a temporary and
  // returns its slot at the end of its statement.
  k = Key(2);
  EXPECT_TRUE(NewEncryptedChannel(k)) << "a slot given back is used again";
  open.clear();
  EXPECT_EQ(SessionKeysInUse(), before);
}

TEST(ChannelPipe, PlainUntilACipherIsSetThenSealedBothWays) {
  ScriptedConn wire({});
  ChannelPipe writer(NewStringIpc(wire, D));
  ASSERT_TRUE(writer.Write("{\"plain\":1}"));
  auto key = Key(3);
  writer.SetCipher(std::move(*NewEncryptedChannel(key)));
  ASSERT_TRUE(writer.Write("{\"sealed\":2}"));
  ASSERT_EQ(wire.writes.size(), 2u);
  EXPECT_EQ(wire.writes[0], "{\"plain\":1}" + D);
  EXPECT_EQ(wire.writes[1].find("sealed"), std::string::npos);

  // The reader installs the same key after the first frame; a sealed frame it cannot open,
  // or one too short to be a box, is a read error.
  ScriptedConn in({wire.writes[0] + wire.writes[1] + std::string(20, 'x') + D});
  // All three frames arrive in one chunk, so the sealed ones may be buffered before the cipher is
  // set. That works because a frame is opened when it is read from the pipe, not when its bytes
  // arrive.
  ChannelPipe reader(NewStringIpc(in, D));
  EXPECT_EQ(**reader.Read(), "{\"plain\":1}");
  // A second copy is needed because the writer's channel wiped the first.
  auto key2 = Key(3);
  reader.SetCipher(std::move(*NewEncryptedChannel(key2)));
  EXPECT_EQ(**reader.Read(), "{\"sealed\":2}");
  // Twenty bytes are fewer than the 28 of an empty sealed frame. The failure consumes only this
  // frame, so the next read reaches the end of the stream.
  EXPECT_FALSE(reader.Read());
  // End of stream passes through the cipher layer untouched.
  EXPECT_FALSE(*reader.Read());
}

}  // namespace
}  // namespace q7::ipc
