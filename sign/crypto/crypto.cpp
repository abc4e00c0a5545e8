/*
 * Signs and verifies with RSA over SHA-256 through OpenSSL's EVP interface, makes new keys and
 * derives public ones. Key text coming in is Base64-decoded and then parsed by DecodePkcs1; key
 * text going out passes through EncodePkcs1. Both directions share one DER encoder, which the
 * parser uses to check that its input was in the expected form. The DER bytes of private keys are
 * wiped after use, on failure paths too.
 */
#include "sign/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>

#include "lib/base/base64.h"

namespace q7::sign::crypto {
namespace {

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The text of the most recent OpenSSL error on this thread, and the queue emptied.
Error OpensslError(std::string_view what) {
  // Zero when the queue is empty; the message is then `what` alone.
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = fmt::format("{} ({})", what, buf.data());
  }
  // Entries stay queued on the thread until removed, so a leftover could turn up in the text of a
  // later, unrelated failure.
  ERR_clear_error();
  return Error(std::move(text));
}

Result<Bytes> EncodePkcs1Der(EVP_PKEY* key, int selection) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", "type-specific", nullptr));
  if (!ectx) return OpensslError("no encoder");
  // Left null so that the encoder allocates the buffer and sets len; it must then be freed with
  // OpenSSL's own function.
  unsigned char* out = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ectx.get(), &out, &len) != 1) return OpensslError("encode key");
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, len);
  return der;
}

// Parses PKCS#1 DER of the given selection (private key pair or public key only).
Result<Pkey> DecodePkcs1(const Bytes& der, int selection) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", selection, nullptr, nullptr));
  if (!dctx) return OpensslError("no decoder");
  const unsigned char* p = der.data();
  // The decoder moves p forward and lowers len by what it consumed, so a len above zero afterwards
  // means bytes follow the key.
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || raw == nullptr) {
    // Accepts null, so this covers both a failed decode and one that produced no key.
    EVP_PKEY_free(raw);
    return OpensslError("asn1: structure error");
  }
  Pkey key(raw);
  if (len != 0) return Error("asn1: trailing data");
  // The decoder also takes other wrappings (PKCS#8, SubjectPublicKeyInfo); only the PKCS#1
  // structure itself is accepted, which re-encodes to exactly the input (DER is canonical).
  auto again = EncodePkcs1Der(key.get(), selection);
  // Compared before the wipe on the next line, which destroys the re-encoded copy.
  const bool same = again && *again == der;
  if (again) SecureZero(*again);
  if (!same) return Error("asn1: structure error: not a PKCS#1 key");
  return key;
}

Result<Pkey> ParsePrivate(std::string_view private_key) {
  auto der = Base64Decode(private_key);
  if (!der) return Wrapf(der.error(), "private key decode error: {}", der.error());
  auto key = DecodePkcs1(*der, EVP_PKEY_KEYPAIR);
  // Wiped before the result is examined, so a key that fails to parse does not stay in memory
  // either.
  SecureZero(*der);
  if (!key) return Wrapf(key.error(), "ParsePKCS1PrivateKey err: {}", key.error());
  return key;
}

Result<std::string> EncodePkcs1(EVP_PKEY* key, int selection) {
  auto der = EncodePkcs1Der(key, selection);
  if (!der) return der.error();
  std::string text = Base64Encode(*der);
  SecureZero(*der);
  return text;
}

}  // namespace

Result<Bytes> RsaSignWithSha256(std::string_view private_key, std::span<const std::uint8_t> data) {
  auto key = ParsePrivate(private_key);
  if (!key) return key.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  Bytes sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) != 1) {
    auto cause = OpensslError("sign");
    return Wrapf(cause, "Error from signing:: {}", cause);
  }
  // Without an output buffer the call above only reported the space needed, for example 128 bytes
  // for a 1024-bit key.
  sig.resize(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    auto cause = OpensslError("sign");
    return Wrapf(cause, "Error from signing:: {}", cause);
  }
  // The second call sets len to the bytes really written, which may be fewer than the space it
  // asked for.
  sig.resize(len);
  return sig;
}

Status RsaVerifyWithSha256(std::string_view public_key, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signature) {
  auto der = Base64Decode(public_key);
  if (!der) return Wrapf(der.error(), "public key decode error: {}", der.error());
  // Held to the same round-trip check as a private key, so a SubjectPublicKeyInfo wrapping is
  // refused.
  auto key = DecodePkcs1(*der, EVP_PKEY_PUBLIC_KEY);
  if (!key) return Wrapf(key.error(), "ParsePKCS1PublicKey err: {}", key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1) {
    return OpensslError("verify");
  }
  // A mismatch returns 0 and an internal error may be negative; both give the same message. The
  // queue is emptied by hand because OpensslError is not called here.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) !=
      1) {
    ERR_clear_error();
    return Error("signature does not verify");
  }
  return {};
}

Result<std::string> GenerateRsaKey(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  // The short-circuit keeps the required order: initialise for key generation, set the size, then
  // generate.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return OpensslError("generate RSA key");
  }
  Pkey key(raw);
  return EncodePkcs1(key.get(), EVP_PKEY_KEYPAIR);
}

Result<std::string> PublicKeyOf(std::string_view private_key) {
  auto key = ParsePrivate(private_key);
  if (!key) return key.error();
  // A parsed private key also holds the modulus and public exponent, so selecting the public part
  // is enough.
  return EncodePkcs1(key->get(), EVP_PKEY_PUBLIC_KEY);
}

}  // namespace q7::sign::crypto
