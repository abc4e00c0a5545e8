/*
 * Runs OpenSSL's EVP digests in three steps: the constructor opens a context, Write feeds it and
 * Sum closes it. The flag `ok` links the steps, so a failure in any of them comes out as the error
 * Sum returns.
 */
#include "lib/base/digest.h"

#include <openssl/evp.h>

namespace q7 {
namespace {

const EVP_MD* EngineOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return EVP_md5();
    case DigestAlgorithm::kSha1: return EVP_sha1();
    case DigestAlgorithm::kSha256: return EVP_sha256();
  }
  return nullptr;
}

std::string_view NameOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return "md5";
    case DigestAlgorithm::kSha1: return "sha1";
    case DigestAlgorithm::kSha256: return "sha256";
  }
  return "unknown";
}

}  // namespace

struct Hasher::Impl {
  DigestAlgorithm algorithm;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool ok = false;
};

Hasher::Hasher(DigestAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->algorithm = algorithm;
  const EVP_MD* md = EngineOf(algorithm);
  impl_->ok = impl_->ctx && md != nullptr && EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) == 1;
}

Hasher::~Hasher() = default;

bool Hasher::Write(std::span<const std::uint8_t> data) {
  // Once `ok` is false the && chain skips the engine, so a failure sticks and a finished context
  // is not fed again.
  impl_->ok = impl_->ok &&
              (data.empty() || EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1);
  return impl_->ok;
}

Result<Bytes> Hasher::Sum() {
  // Sized for the largest EVP digest; the engine reports the real length in `len`, 32 for SHA-256,
  // and the buffer is cut to it below.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!impl_->ok || EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) {
    impl_->ok = false;
    return Errorf("{} digest failed", NameOf(impl_->algorithm));
  }
  impl_->ok = false;  // finished: a second Sum or a later Write fails
  out.resize(len);
  return out;
}

Result<Bytes> Digest(DigestAlgorithm algorithm,
                     std::initializer_list<std::span<const std::uint8_t>> parts) {
  Hasher h(algorithm);
  // The result of Write can be dropped here, since a failed piece makes Sum fail.
  for (auto p : parts) h.Write(p);
  return h.Sum();
}

}  // namespace q7
