/*
 * Checks signing against a fixed key and a reference signature, then checks that verification
 * accepts the matching public key and refuses altered data, another key and malformed key text. A
 * second test feeds bad private keys to the signer and expects the error prefix of the step that
 * refused each one.
 */
#include "sign/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/base64.h"

namespace q7::sign::crypto {
namespace {

// A 1024-bit PKCS#1 key and the signature the openssl command line made with it over
// "GET /ws/v1/websocket  " (openssl dgst -sha256 -sign): PKCS#1 v1.5 signing is deterministic,
// so ours must match it byte for byte.
constexpr const char* kKey =
    "MIIOPHZNGPFPhAAN+BPKOo9SPdMR04KLqv/kAIR5ThHfJMbE/PKvBoti2D7Gx1BtCANv1YcVPrAo"
    "9eTo4jp8XcZFrDLchO2QIC2/CBYrHp6jwYkzQ62/EAaDHHCH4/ORY4BZZ2MHtWDSbnAPfFdk2u1Q"
    "cB9oWLBjs2M9Ub9lmKR8VG/VsXJhQ2f8ZwIDAQABAoGBAMUaQ5LgdFjuAXvA1ttB5ubvSLe4OJnz"
    "WHgMZwXH/g5l8BuTykUhM3AdVIyfXjmCP8NTpZTIDMhO64S7hiypqEU8cP4041b1CQxZ6vFyY4yY"
    "GZgkPnaxRgk/rKdI76Drhi0UiG0Aey0K5u8kQu63SyNPBCCj5jFMjX3PM0oDtkChAkEA6Lr0lZUT"
    "IjFZQf/Qe15W1QGhuyhHyiwlZ8aJiIjB9qTnEVRJuXyMCmVKBP6jlpWEOzpHsrtpTzH+OGdXPBnG"
    "twJBAOOrYoxtZnhqq1PnWiVgyvTCg5vzZ1zsFopNmz8hX35OkffAnwNuQkD7mqtZskFs6bkNu+8H"
    "jvE2kEQhBBXAR9ECQQCCfzJeHbUY2yr9gv/X7VIrJjsVwsRebNqckgrUcDqynkyivuyIAXpU6e7T"
    "ViVMbpIy078YTVYDfjjaT7fuj1WJAkBLWVuCUmrJi7QsTrNdD43cN8xK/uHEtTY4i7rHyAnMycAx"
    "mQSHpCQ1UZA9CbCfSqaH4m3CjGPYnVBd2/d4I20hAkBxTq317ESwe8GbXCiUbxrbpI7ug2C3UGhS"
    "av7Y5NtDGqPbZTtFpdrI+Z1ngTB4BYTKFY6NFUo4O9w2U1pyLHDk";
constexpr const char* kReferenceSignature =
    "lnGg86jraThro/4ZMbjMsKSpMhGln+ZEwmC3KrZHr87QuibXTSifWbiGHMXYVyY+xPm9XZh21TKp"
    "QnMRF6yqA+wbgMaZf/8/C7K16HGKoqDQTFzw+WyAsZo4T60qI8sE64pg6CJisOzYk1gOmFD/Z1us"
    "v7jip6R3SoRIkjpyT4Q=";
// The same key in PKCS#8 form, which is not what the scheme carries.
constexpr const char* kPkcs8Key =
    "MIIBnzEOJKMXBvfygyyF0p7IHCCHKTARBcJkrmPiIpEASgOJZG65oEe+bzSOPgaGNaJLm2ljWFlF"
    "ZK0hWpH8898hy13lLRCf1OsEVGvZSAYnBSr15OjiOnxdxkWsMtyE7ZAgLb8IFisenqPBiTNDrb8Q"
    "BoMccIfj85FjgFlnYwe1YNJucA98V2Ta7VBwH2hYsGOzYz1Rv2WYpHxUb9WxcmFDZ/xnAgMBAAEC"
    "gYEAxRpDkuB0WO4Be8DW20Hm5u9It7g4mfNYeAxnBcf+DmXwG5PKRSEzcB1UjJ9eOYI/w1OllMgM"
    "yE7rhLuGLKmoRTxw/jTjVvUJDFnq8XJjjJgZmCQ+drFGCT+sp0jvoOuGLRSIbQB7LQrm7yRC7rdL"
    "I08EIKPmMUyNfc8zSgO2QKECQQDouvSVlRMiMVlB/9B7XlbVAaG7KEfKLCVnxomIiMH2pOcRVEm5"
    "fIwKZUoE/qOWlYQ7Okeyu2lPMf44Z1c8Gca3AkEA46tijG1meGqrU+daJWDK9MKDm/NnXOwWik2b"
    "PyFffk6R98CfA25CQPuaq1myQWzpuQ277weO8TaQRCEEFcBH0QJBAIJ/Ml4dtRjbKv2C/9ftUism"
    "OxXCxF5s2pySCtRwOrKeTKK+7IgBelTp7tNWJUxukjLTvxhNVgN+ONpPt+6PVYkCQEtZW4JSasmL"
    "tCxOs10Pjdw3zEr+4cS1NjiLusfICczJwDGZBIekJDVRkD0JsJ9KpofibcKMY9idUF3b93gjbSEC"
    "QHFOrfXsRLB7wZtcKJRvGtukju6DYLdQaFJq/tjk20Mao9tlO0Wl2sj5nWeBMHgFhMoVjo0VSjg7"
    "3DZTWnIscOQ=";

// The length comes from the view, so no terminating null is signed and trailing spaces are kept.
Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SignCryptoTest, SignatureMatchesReferenceAndVerifies) {
  // Must equal the text behind the reference signature exactly, including both trailing spaces.
  const auto data = Of("GET /ws/v1/websocket  ");
  auto sig = RsaSignWithSha256(kKey, data);
  ASSERT_TRUE(sig) << sig.error().Message();
  // A signature is as long as the modulus: 1024 bits / 8 = 128 bytes.
  EXPECT_EQ(sig->size(), 128u);
  // 128 bytes are 42 groups of three with two left over, so the Base64 text has 43 * 4 = 172
  // characters and ends in one "=".
  EXPECT_EQ(Base64Encode(*sig), kReferenceSignature);

  auto pub = PublicKeyOf(kKey);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(RsaVerifyWithSha256(*pub, data, *sig));
  // One trailing space fewer: a difference of a single byte must make verification fail.
  EXPECT_FALSE(RsaVerifyWithSha256(*pub, Of("GET /ws/v1/websocket "), *sig));
  // The new key has the same size, so the signature still has the right length and only the key
  // itself can cause the refusal.
  auto other = GenerateRsaKey(1024);
  ASSERT_TRUE(other);
  auto other_pub = PublicKeyOf(*other);
  ASSERT_TRUE(other_pub);
  EXPECT_FALSE(RsaVerifyWithSha256(*other_pub, data, *sig));
  // Stops at the Base64 step, before the signature is looked at.
  EXPECT_FALSE(RsaVerifyWithSha256("not base64", data, *sig));
}

TEST(SignCryptoTest, SigningErrorsNameTheFailedStep) {
  // The first two are not valid Base64: one uses characters outside the alphabet, the other has
  // three characters where padded text needs a multiple of four. The last two decode, but one is
  // no key at all and the other is a real key in the wrong wrapping.
  const struct {
    const char* key;
    const char* prefix;
  } cases[] = {
      {"%%", "private key decode error: "},
      {"abc", "private key decode error: "},
      {"aGDyfC4hg91ruPR=", "ParsePKCS1PrivateKey err: "},
      {kPkcs8Key, "ParsePKCS1PrivateKey err: "},
  };
  for (const auto& c : cases) {
    auto sig = RsaSignWithSha256(c.key, Of("x"));
    ASSERT_FALSE(sig) << c.key;
    // With a start position of 0, rfind can match only at the very beginning, so this tests the
    // prefix and leaves the rest of the message, which may hold OpenSSL's own wording, open.
    EXPECT_EQ(sig.error().Message().rfind(c.prefix, 0), 0u) << sig.error().Message();
  }
}

}  // namespace
}  // namespace q7::sign::crypto
