// The machine's certificate stores ("TrustedPeople", ...) and the X.509 facts the agent reads
// from a certificate: subject common name, extended key usages, SHA-1 thumbprint. The POSIX
// store keeps one PEM file per certificate under <host root>/certstore/<store>/, listed in the
// order the certificates were added. Stateless; safe from any thread and any process. The
// CertStore area of a host holds the store operations; the free functions below forward to
// the default host's. Parsing and making certificates needs no host.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace q7::platform {

inline constexpr std::string_view kStoreTrustedPeople = "TrustedPeople";
inline constexpr std::uint32_t kX509AsnEncoding = 1;
// The end of a store walk.
inline constexpr int kCryptENotFound = static_cast<int>(0x80092004u);

struct StoreCertificate {
  std::uint32_t encoding_type = kX509AsnEncoding;
  Bytes encoded;  // DER
};

struct CertificateInfo {
  std::string subject_cn;                    // empty when the subject has none
  std::vector<std::vector<int>> key_usages;  // extended key usage OIDs, as components
  Bytes thumbprint;                          // SHA-1 of the encoded bytes, 20 bytes
};

class CertStore {
 public:
  virtual ~CertStore() = default;
  virtual Result<std::vector<StoreCertificate>> EnumCertificatesInStore(std::string_view store) = 0;
  virtual Result<std::string> AddCertificateToStore(std::string_view store,
                                                    std::span<const std::uint8_t> cert) = 0;
  virtual Status DeleteCertificateFromStore(std::string_view store,
                                            std::string_view thumbprint) = 0;
};

// Every certificate of `store`, in store order (a missing store is an empty one).
Result<std::vector<StoreCertificate>> EnumCertificatesInStore(std::string_view store);
// Adds a certificate given as DER or PEM; gives its thumbprint (lower-case hex).
Result<std::string> AddCertificateToStore(std::string_view store,
                                          std::span<const std::uint8_t> cert);
// Removes the certificate with this thumbprint (lower-case hex); kCryptENotFound when absent.
Status DeleteCertificateFromStore(std::string_view store, std::string_view thumbprint);

// Parses DER bytes. Errors name what could not be read.
Result<CertificateInfo> ParseCertificate(std::span<const std::uint8_t> der);

// A new self-signed file-encryption certificate (EC P-256 key, subject CN=`name`, extended key
// usage Encrypting File System), DER-encoded. The private key is not kept: the stand-in never
// decrypts file contents, it only keeps track of who may open a file.
Result<Bytes> CreateFileEncryptionCertificate(std::string_view name);
// The same with the given extended key usages (dotted OIDs; none: no usage extension).
Result<Bytes> CreateSelfSignedCertificate(std::string_view name,
                                          std::span<const std::string_view> usages);

// The object identifier of the Encrypting File System usage, as components.
inline const std::vector<int>& EfsKeyUsageOid() {
  static const std::vector<int> oid{1, 3, 6, 1, 4, 1, 311, 10, 3, 4};
  return oid;
}

}  // namespace q7::platform
