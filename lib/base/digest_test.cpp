/*
 * Checks the digests against fixed answers, and checks that input cut into parts or pieces hashes
 * the same as the whole text.
 */
#include "lib/base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace q7 {
namespace {

TEST(Digest, KnownAnswers) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string_view input;
    std::string_view hex;
  } cases[] = {
      {DigestAlgorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    auto d = Digest(c.algorithm, {AsBytes(c.input)});
    // ASSERT rather than EXPECT: the next line dereferences the result, so the test must stop if
    // there is none.
    ASSERT_TRUE(d) << c.hex;
    EXPECT_EQ(HexEncode(*d), c.hex);
  }
}

TEST(Digest, PartsAndPiecesHashAsTheirConcatenation) {
  auto whole = Sha256(AsBytes("Velmora-abc-1"));
  // The empty part in the middle takes the path where Write leaves the engine alone and still
  // succeeds; it must not change the digest.
  auto parts =
      Digest(DigestAlgorithm::kSha256, {AsBytes("Velmora-"), AsBytes(""), AsBytes("abc-1")});
  Hasher h(DigestAlgorithm::kSha256);
  EXPECT_TRUE(h.Write("Velmora-"));
  EXPECT_TRUE(h.Write(AsBytes("abc")));
  EXPECT_TRUE(h.Write("-1"));
  auto pieces = h.Sum();
  ASSERT_TRUE(whole && parts && pieces);
  EXPECT_EQ(*parts, *whole);
  EXPECT_EQ(*pieces, *whole);
  EXPECT_FALSE(h.Sum()) << "a finished hasher takes nothing more";
}

}  // namespace
}  // namespace q7
