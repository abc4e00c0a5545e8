/*
 * Creates a throwaway certificate authority and one TLS server certificate issued by it, and
 * writes both with their private keys as four PEM files. Each certificate is built unsigned, given
 * its extensions and signed last; the authority comes first because the server certificate takes
 * its issuer name and key identifier from it. OpenSSL objects are held by owning pointers, and
 * failures return early with the library's error text.
 */
#include "tools/q7-directory-sim/ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "lib/base/bytes.h"
#include "platform/shared_file.h"

namespace q7::dirsim {
namespace {

// One deleter overloaded per OpenSSL type, so a single pointer alias serves them all.
struct Del {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Del>;

// Takes the oldest queued error and drops the rest, so a later failure does not report a leftover.
// Call it directly after the failing call.
Error SslError(std::string_view what) {
  std::array<char, 256> buf{};
  ERR_error_string_n(ERR_get_error(), buf.data(), buf.size());
  ERR_clear_error();
  return Errorf("{} ({})", what, buf.data());
}

Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" needs the subject's public key
  // and "keyid:always" the issuer's key identifier. Both must be set before the extension is
  // added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so the local extension is still freed here.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SslError("add extension " + value);
  return {};
}

// Returns an unsigned certificate. A null issuer makes it a self-issued authority; otherwise it is
// an end certificate, whose usage extensions the caller adds before signing.
Result<Ptr<X509>> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  Ptr<X509> cert(X509_new());
  if (!cert) return SslError("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return SslError("serial");
  // Clearing the top bit spares the DER integer a leading zero byte: a first byte of 0xC3 becomes
  // 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a peer whose clock runs slightly behind accepts it at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name is copied, so for a self-issued certificate the subject must already be filled
  // in.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (!issuer) {
    if (auto st = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE"); !st)
      return st.error();
    if (auto st = AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign"); !st)
      return st.error();
  }
  if (auto st = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash"); !st) return st.error();
  if (issuer) {
    if (auto st = AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always"); !st)
      return st.error();
  }
  return cert;
}

Status Sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature length, so any positive value is success. Changing the
  // certificate afterwards would invalidate the signature.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return SslError("sign certificate");
  return {};
}

// Writes the certificate if one is given, otherwise the key, unencrypted. The buffer inside the
// BIO is wiped because it may hold the private key; wiping the returned copy is up to the caller.
Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  const bool ok =
      cert ? PEM_write_bio_X509(bio.get(), cert) == 1
           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return SslError("write PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(len));
  SecureZero(data, static_cast<std::size_t>(len));
  return out;
}

bool IsIp(const std::string& s) {
  return s.find(':') != std::string::npos ||
         (!s.empty() && s.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace

// Both certificates are complete before the first file is written, so an earlier failure leaves at
// most the directory behind. A failed write leaves the files already written in place.
Result<CaFiles> GenerateCa(const std::filesystem::path& dir,
                           const std::vector<std::string>& names_in,
                           const std::string& common_name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("create {}: {}", dir.string(), ec.message());
  const std::vector<std::string> names =
      names_in.empty() ? std::vector<std::string>{"localhost", "127.0.0.1", "::1"} : names_in;

  Ptr<EVP_PKEY> ca_key(EVP_RSA_gen(2048));
  Ptr<EVP_PKEY> srv_key(EVP_RSA_gen(2048));
  if (!ca_key || !srv_key) return SslError("generate key");
  auto ca = MakeCert(ca_key.get(), common_name, nullptr);
  if (!ca) return ca.error();
  if (auto st = Sign(ca->get(), ca_key.get()); !st) return st.error();

  // front() is valid because an empty list was replaced by the defaults. The first name also
  // becomes the common name.
  auto srv = MakeCert(srv_key.get(), names.front(), ca->get());
  if (!srv) return srv.error();
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san},
        std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
        std::pair{NID_key_usage, std::string("critical,digitalSignature,keyEncipherment")},
        std::pair{NID_ext_key_usage, std::string("serverAuth")}}) {
    if (auto st = AddExt(srv->get(), ca->get(), nid, value); !st) return st.error();
  }
  if (auto st = Sign(srv->get(), ca_key.get()); !st) return st.error();

  CaFiles files{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  // Each row sets either cert or key, which is how Pem knows what to write. Private keys are
  // readable by the owner only.
  struct Out {
    const std::filesystem::path* path;
    X509* cert;
    EVP_PKEY* key;
    unsigned mode;
  } outs[] = {{&files.ca_cert, ca->get(), nullptr, 0644},
              {&files.ca_key, nullptr, ca_key.get(), 0600},
              {&files.server_cert, srv->get(), nullptr, 0644},
              {&files.server_key, nullptr, srv_key.get(), 0600}};
  for (const auto& o : outs) {
    auto pem = Pem(o.cert, o.key);
    if (!pem) return pem.error();
    auto st = platform::WriteFileAtomic(*o.path, *pem, o.mode);
    // Wiped before the status is checked, so a failed write does not leave key text in memory
    // either.
    SecureZero(*pem);
    if (!st) return st.error();
  }
  return files;
}

}  // namespace q7::dirsim
