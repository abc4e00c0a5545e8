#include "lib/crypto/cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>

namespace q7::crypto {
namespace {

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Result<const EVP_CIPHER*> CipherFor(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: {
      Error cause(fmt::format("invalid AES key size {}", key_len));
      return Wrapf(cause, "failed to new cipher ({})", cause);
    }
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<CtxPtr> NewGcm() {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) {
    Error cause(OpenSslReason());
    return Wrapf(cause, "failed to new GCM ({})", cause);
  }
  return ctx;
}

int AsInt(std::size_t n) { return static_cast<int>(n); }

}  // namespace

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), AsInt(out.size())) != 1) {
    return Error("read random: " + OpenSslReason());
  }
  return {};
}

Result<Bytes> Encrypt(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return cipher.error();
  auto ctx = NewGcm();
  if (!ctx) return ctx.error();
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  if (auto st = RandomBytes(std::span(out).first(kNonceSize)); !st) return st.error();
  int len = 0;
  if (EVP_EncryptInit_ex(ctx->get(), *cipher, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx->get(), out.data() + kNonceSize, &len, plaintext.data(),
                        AsInt(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, AsInt(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    Error cause(OpenSslReason());
    return Wrapf(cause, "failed to new GCM ({})", cause);
  }
  return out;
}

Result<Bytes> Decrypt(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return cipher.error();
  auto ctx = NewGcm();
  if (!ctx) return ctx.error();
  if (sealed.size() < kNonceSize + kTagSize) {
    Error cause("message authentication failed");
    return Wrapf(cause, "failed to decrypt ({})", cause);
  }
  const std::size_t body = sealed.size() - kNonceSize - kTagSize;
  Bytes out(body);
  // The tag is set through a writable copy: OpenSSL's interface takes a non-const pointer.
  std::uint8_t tag[kTagSize];
  std::copy_n(sealed.data() + kNonceSize + body, kTagSize, tag);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx->get(), *cipher, nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx->get(), out.data(), &len, sealed.data() + kNonceSize,
                              AsInt(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, AsInt(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    SecureZero(out);
    Error cause("message authentication failed");
    return Wrapf(cause, "failed to decrypt ({})", cause);
  }
  return out;
}

}  // namespace q7::crypto
