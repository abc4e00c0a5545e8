// The message digests of the agent and its tools: MD5 (key2 version 1), SHA-1 (certificate
// thumbprints, name-based UUIDs) and SHA-256 (key2 version 2, SRP). One pass over a list of
// parts, or a Hasher fed piece by piece. Stateless functions are safe from any thread; a
// Hasher belongs to one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace q7 {

enum class DigestAlgorithm { kMd5, kSha1, kSha256 };

// The digest of the concatenation of `parts`. Fails only when the digest engine does
// ("<name> digest failed").
Result<Bytes> Digest(DigestAlgorithm algorithm,
                     std::initializer_list<std::span<const std::uint8_t>> parts);

inline Result<Bytes> Md5(std::span<const std::uint8_t> data) {
  return Digest(DigestAlgorithm::kMd5, {data});
}
inline Result<Bytes> Sha1(std::span<const std::uint8_t> data) {
  return Digest(DigestAlgorithm::kSha1, {data});
}
inline Result<Bytes> Sha256(std::span<const std::uint8_t> data) {
  return Digest(DigestAlgorithm::kSha256, {data});
}

// A digest fed in pieces. Write reports whether the piece went in; after a failed Write every
// later Write and Sum fail too. Sum finishes the hasher: it gives the digest once.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool Write(std::span<const std::uint8_t> data);
  bool Write(std::string_view text) { return Write(AsBytes(text)); }
  Result<Bytes> Sum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7
