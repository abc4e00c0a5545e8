/*
 * Reads, creates and stores X.509 certificates with OpenSSL. Stores are folders of PEM files
 * behind the CertStore interface; the free functions of the same names forward to the default
 * host's store. Certificates travel through the code as DER: adding turns PEM into DER, checks it,
 * hashes it and writes it back as PEM, while enumerating undoes the PEM wrapping without checking
 * the content. The SHA-1 thumbprint of the DER ties it together, being part of the file name, the
 * result of adding and the key for deleting.
 */
#include "platform/certstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/shared_file.h"
#include "platform/sys_error.h"

namespace q7::platform {

namespace {

namespace fs = std::filesystem;

// Turns an OpenSSL free function into a deleter type. The function is a template argument, so the
// smart pointers carry no extra state. OPENSSL_free is a macro and cannot be used this way, hence
// the manual calls elsewhere.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EkuPtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes the oldest entry of the thread's error queue, usually the root cause, and drops the rest
// so that a later failure does not report a stale reason. Call it right after the failing OpenSSL
// call.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Allows white space before the marker but no other text. Empty or blank input is not PEM, so
// AddCertificateToStore treats it as DER and ParseDer refuses it.
bool IsPem(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kBegin = "-----BEGIN";
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  auto pos = s.find_first_not_of(" \t\r\n");
  return pos != std::string_view::npos && s.substr(pos).starts_with(kBegin);
}

// The DER bytes of the first PEM block, without judging whether they parse.
Result<Bytes> PemBlockToDer(std::span<const std::uint8_t> pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error("BIO_new_mem_buf: " + OpenSslReason());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success OpenSSL allocates all three buffers and the caller must free them; the data is
  // copied into der first. The block's type name is not compared, so any kind of PEM block is
  // unwrapped.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return Error("not a PEM block: " + OpenSslReason());
  }
  Bytes der(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<std::string> DerToPem(std::span<const std::uint8_t> der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    return Error("PEM_write_bio: " + OpenSslReason());
  }
  char* p = nullptr;
  // The pointer leads into memory owned by the BIO, so the text has to be copied before bio goes
  // out of scope.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

Result<X509Ptr> ParseDer(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return Error("invalid certificate: " + OpenSslReason());
  // d2i_X509 moves p past what it consumed. Anything left would be hashed into the thumbprint
  // without being part of the certificate, so it is refused.
  if (p != der.data() + der.size()) return Error("invalid certificate: trailing bytes");
  return x;
}

// Splits an object identifier into numbers, so 2.5.29 becomes {2, 5, 29}. The last argument of
// OBJ_obj2txt asks for digits instead of a name. An identifier too long for the buffer, or with a
// part that does not fit an int, gives an empty list, which ParseCertificate leaves out.
std::vector<int> OidComponents(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  std::vector<int> out;
  std::string_view s(buf, static_cast<std::size_t>(n));
  while (!s.empty()) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    int v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || ptr != part.data() + part.size()) return {};
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// Extracts the common name, the extended key usages and the thumbprint from DER input; PEM is not
// accepted here. A certificate without a common name or without usages is still valid and leaves
// those fields empty.
Result<CertificateInfo> ParseCertificate(std::span<const std::uint8_t> der) {
  auto x = ParseDer(der);
  if (!x) return x.error();
  CertificateInfo info;
  X509_NAME* subject = X509_get_subject_name(x->get());
  // Starting at -1 searches from the beginning, so the first common name wins if there are
  // several.
  int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return Error("invalid certificate subject: " + OpenSslReason());
    info.subject_cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  int crit = 0;
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x->get(), NID_ext_key_usage, &crit, nullptr)));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      auto oid = OidComponents(sk_ASN1_OBJECT_value(eku.get(), i));
      if (!oid.empty()) info.key_usages.push_back(std::move(oid));
    }
  }
  auto thumbprint = Sha1(der);
  if (!thumbprint) return thumbprint.error();
  info.thumbprint = std::move(*thumbprint);
  return info;
}

namespace {

// Certificate stores as folders of PEM files, one folder per store.
class CertFolders final : public CertStore {
 public:
  explicit CertFolders(fs::path dir) : dir_(std::move(dir)) {}

  Result<std::vector<StoreCertificate>> EnumCertificatesInStore(std::string_view store) override {
    std::vector<StoreCertificate> out;
    const fs::path dir = StoreDir(store);
    std::error_code ec;
    // A store that was never written to has no folder and counts as empty, not as an error.
    if (!fs::exists(dir, ec)) return out;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".pem") files.push_back(it->path());
    }
    if (ec) return SystemError(ec.value(), "enumerate " + dir.string());
    // Directory order is arbitrary. Sequence numbers are padded to six digits, so sorting by name
    // gives the order of addition: 000002 comes before 000010.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      auto content = posix::ReadSharedFile(f);
      if (!content) return content.error();
      if (!*content) continue;  // removed meanwhile
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>((*content)->data()),
                                          (*content)->size());
      StoreCertificate cert;
      if (auto der = PemBlockToDer(bytes)) {
        cert.encoded = std::move(*der);
      } else {
        cert.encoded.assign(bytes.begin(), bytes.end());  // handed out as stored; callers judge it
      }
      out.push_back(std::move(cert));
    }
    return out;
  }

  Result<std::string> AddCertificateToStore(std::string_view store,
                                            std::span<const std::uint8_t> cert) override {
    Bytes der;
    if (IsPem(cert)) {
      auto d = PemBlockToDer(cert);
      if (!d) return d.error();
      der = std::move(*d);
    } else {
      der.assign(cert.begin(), cert.end());
    }
    // Checked before anything touches the disk, so invalid input leaves neither a folder nor a
    // file.
    if (auto x = ParseDer(der); !x) return x.error();
    auto pem = DerToPem(der);
    if (!pem) return pem.error();
    auto digest = Sha1(der);
    if (!digest) return digest.error();
    // Computed from the DER, so a certificate gets the same thumbprint whether it was passed as
    // PEM or DER.
    const std::string thumb = HexEncode(*digest);
    const fs::path dir = StoreDir(store);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return SystemError(ec.value(), "create " + dir.string());
    // The next sequence number keeps the store's order the order of addition; O_EXCL settles a
    // race with another process adding at the same moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Counted afresh on each attempt, because another process may have added files since. From
      // "000007-ab.pem" from_chars reads 7 and stops at the dash, so next becomes 8; names that do
      // not start with a digit are passed over.
      unsigned next = 1;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned n = 0;
        auto [p, e] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (e == std::errc() && p != name.data()) next = std::max(next, n + 1);
      }
      const fs::path file = dir / fmt::format("{:06}-{}.pem", next, thumb);
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return LastSystemError("create " + file.string());
      }
      ::close(fd);
      // The file created above just reserves the name. If filling it fails it is removed, so that
      // enumeration does not find an empty certificate.
      if (auto st = posix::WriteFileAtomic(file, *pem, 0644); !st) {
        ::unlink(file.c_str());
        return st.error();
      }
      return thumb;
    }
    return Error("add certificate: store is too busy");
  }

  // Removes every file with this thumbprint, since adding a certificate twice stores it under two
  // sequence numbers. The comparison is case-sensitive: pass the thumbprint as
  // AddCertificateToStore returned it.
  Status DeleteCertificateFromStore(std::string_view store, std::string_view thumbprint) override {
    // Calls the member function, not the free one, and uses just its error: a store that cannot be
    // read fails here before anything is removed.
    auto certs = EnumCertificatesInStore(store);
    if (!certs) return certs.error();
    const fs::path dir = StoreDir(store);
    std::error_code ec;
    bool removed = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The dash in the suffix makes the thumbprint match as a whole: "cd" does not match
      // "000001-abcd.pem".
      if (name.size() > thumbprint.size() + 4 &&
          name.ends_with(fmt::format("-{}.pem", thumbprint))) {
        fs::remove(it->path(), ec);
        if (ec) return SystemError(ec.value(), "remove " + it->path().string());
        removed = true;
      }
    }
    if (!removed) return Error("Cannot find object or property.", kCryptENotFound);
    return {};
  }

 private:
  fs::path StoreDir(std::string_view store) const { return dir_ / std::string(store); }

  const fs::path dir_;
};

}  // namespace

namespace posix {

std::unique_ptr<CertStore> NewCertFolders(fs::path dir) {
  return std::make_unique<CertFolders>(std::move(dir));
}

}  // namespace posix

Result<std::vector<StoreCertificate>> EnumCertificatesInStore(std::string_view store) {
  return Host::Default().certificates().EnumCertificatesInStore(store);
}

Result<std::string> AddCertificateToStore(std::string_view store,
                                          std::span<const std::uint8_t> cert) {
  return Host::Default().certificates().AddCertificateToStore(store, cert);
}

Status DeleteCertificateFromStore(std::string_view store, std::string_view thumbprint) {
  return Host::Default().certificates().DeleteCertificateFromStore(store, thumbprint);
}

Result<Bytes> CreateFileEncryptionCertificate(std::string_view name) {
  const std::string_view usages[] = {"1.3.6.1.4.1.311.10.3.4"};
  return CreateSelfSignedCertificate(name, usages);
}

// Builds a P-256 certificate that is its own issuer and returns its DER. The key pair lives in
// this function alone and is freed on return. An empty usages list leaves the key usage extension
// out.
Result<Bytes> CreateSelfSignedCertificate(std::string_view name,
                                          std::span<const std::string_view> usages) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error("generate key: " + OpenSslReason());
  X509Ptr x(X509_new());
  if (!x) return Error("X509_new: " + OpenSslReason());
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("serial: " + OpenSslReason());
  // Clearing the top bit, 0xff to 0x7f for example, keeps the encoded serial within 16 bytes, as
  // DER would otherwise put a zero byte in front to keep it positive.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  const std::string cn(name);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509V3_CTX ctx;
  // Runs in order and stops at the first failure. The value 2 means X.509 version 3, which
  // extensions need. Validity begins an hour back, so a machine whose clock is slightly behind
  // accepts the certificate. The issuer is copied from the subject, so the common name must be in
  // place by then.
  bool ok = bn && X509_set_version(x.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365 * 30) != nullptr &&
            X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1 &&
            X509_set_issuer_name(x.get(), subject) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  if (!ok) return Error("build certificate: " + OpenSslReason());
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  if (!usages.empty()) {
    std::string list;
    // Builds the comma-separated list that the OpenSSL configuration syntax expects; a single
    // usage gets no comma.
    for (std::string_view u : usages) list += (list.empty() ? "" : ",") + std::string(u);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, list.c_str()));
    // X509_add_ext stores a copy, so ext still owns and frees its own.
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
      return Error("key usage extension: " + OpenSslReason());
    }
  }
  // The signature covers all fields and extensions, so nothing may be changed after this.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Error("sign: " + OpenSslReason());
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return Error("encode certificate: " + OpenSslReason());
  Bytes der(static_cast<std::size_t>(len));
  // The first i2d_X509 call only measured. This one writes and moves the pointer it is given, so
  // it gets a copy of the buffer's start.
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

}  // namespace q7::platform
