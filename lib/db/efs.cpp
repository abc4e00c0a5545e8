/*
 * Works with Windows file encryption (EFS) by account name. Granting access finds the account's
 * certificate in a snapshot of the machine store and adds it to the file; revoking goes the other
 * way, matching the account's SID against the hashes already on the file. Both kinds of walk hand
 * entries to a visitor that decides when to stop. Impersonation is separate: it logs the account
 * on, puts a restricted token on the calling thread, and lasts until RevertToSelf.
 */
#include "lib/db/efs.h"

#include <functional>
#include <optional>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/db/log.h"
#include "lib/utils/machine.h"
#include "platform/accounts.h"
#include "platform/certstore.h"
#include "platform/efs.h"
#include "platform/logon.h"

namespace q7::db {

namespace {

namespace fs = std::filesystem;
using platform::EncryptionCertificateHash;
using platform::StoreCertificate;

// A visitor's answer after each entry. kStop ends the walk early and still counts as success, so a
// visitor reports what it found through its captures.
enum class Visit { kContinue, kStop };

// The open "TrustedPeople" store of the local machine: a snapshot of its certificates.
class certStore {
 public:
  // The old snapshot is dropped first, so a failed reopen leaves the store closed and empty
  // instead of showing outdated certificates. Later changes to the system store are not seen until
  // the next Open.
  Status Open() {
    Close();
    auto certs = platform::EnumCertificatesInStore(platform::kStoreTrustedPeople);
    if (!certs) return certs.error();
    certs_ = std::move(*certs);
    open_ = true;
    return {};
  }
  void Close() {
    certs_.clear();
    open_ = false;
  }
  bool IsOpen() const { return open_; }
  const std::vector<StoreCertificate>& Certificates() const { return certs_; }

  Result<platform::EncryptionCertificate> LookupFileEncryptCert(std::string_view name);

 private:
  std::vector<StoreCertificate> certs_;
  bool open_ = false;
};

// Matches whole identifiers only: {1, 3, 6} does not match {1, 3, 6, 1}. The size test comes first
// because std::equal reads as many elements of oid as u has.
bool existsKeyUsage(const std::vector<std::vector<int>>& usages, const std::vector<int>& oid) {
  for (const auto& u : usages) {
    if (u.size() == oid.size() && std::equal(u.begin(), u.end(), oid.begin())) return true;
  }
  return false;
}

// Walks the store in its order and calls `visit` with every certificate whose subject common
// name is exactly `name` and which carries the file-encryption usage. Certificates that do
// not parse are skipped.
Status lookupFileEncryptCert(const certStore& store, std::string_view name,
                             const std::function<Visit(const StoreCertificate&)>& visit) {
  for (const auto& cert : store.Certificates()) {
    auto info = platform::ParseCertificate(cert.encoded);
    if (!info) continue;
    if (info->subject_cn != name || !existsKeyUsage(info->key_usages, platform::EfsKeyUsageOid())) {
      continue;
    }
    if (visit(cert) == Visit::kStop) return {};
  }
  return {};  // the end of the walk is success
}

// Resolves the account before the walk, so an unknown name fails with the lookup's error and not
// "cert not found". When several certificates match, the first in store order wins. The result
// pairs it with the SID that the grant is made for.
Result<platform::EncryptionCertificate> certStore::LookupFileEncryptCert(std::string_view name) {
  auto sid = platform::LookupAccountName(name);
  if (!sid) return sid.error();
  std::optional<StoreCertificate> found;
  auto st = lookupFileEncryptCert(*this, name, [&](const StoreCertificate& c) {
    found = c;
    return Visit::kStop;
  });
  if (!st) return st.error();
  if (!found) return Error("cert not found");
  return platform::EncryptionCertificate{*sid, std::move(*found)};
}

// The list is fetched whole before the first visit, so only that query can make this fail.
Status queryHashesOnEncryptedFile(
    const fs::path& path, const std::function<Visit(const EncryptionCertificateHash&)>& visit) {
  auto list = platform::QueryUsersOnEncryptedFile(path);
  if (!list) return list.error();
  for (const auto& h : *list) {
    if (visit(h) == Visit::kStop) break;
  }
  return {};
}

// A deep copy of one entry that outlives the platform's list.
Result<EncryptionCertificateHash> copyHash(const EncryptionCertificateHash& h) { return h; }

Result<std::string> lookupName(std::string_view sid) {
  auto name = platform::LookupAccountSid(sid);
  if (!name) return Wrapf(name.error(), "LookupAccountSid: {}", name.error());
  // An empty name counts as a failure, so EnumCertInfo prints the bare hash instead of " (<hex>)".
  if (name->empty()) return Error("get name of sid but no data");
  return name;
}

Status addEncryptCertToPath(const fs::path& path, const platform::EncryptionCertificate& cert) {
  if (!platform::IsValidUtf8(path.string())) return Error("encode path to utf16 failed");
  const platform::EncryptionCertificate list[] = {cert};
  if (auto st = platform::AddUsersToEncryptedFile(path, list); !st) {
    return Wrapf(st.error(), "add cert failed({}, {})", st.error().Code(), st.error());
  }
  return {};
}

// Logs on with the computer's own name as the domain, so the name is taken as a local account.
// token is assigned only once every step has succeeded; on failure it keeps its earlier value.
Status createUserLogonToken(std::string_view name, std::string_view password,
                            platform::Token& token) {
  if (!platform::IsValidUtf8(name)) return Errorf("cannot encode name '{}' to UTF16", name);
  if (!platform::IsValidUtf8(password)) return Error("cannot encode password to UTF16");
  auto domain = utils::GetComputerNameString();
  if (!domain) return Wrapf(domain.error(), "cannot get domain name: {}", domain.error());
  // A batch logon needs no interactive session, but the account must hold the right to log on as a
  // batch job.
  auto logon = platform::LogonUser(name, *domain, password, platform::kLogon32LogonBatch,
                                   platform::kLogon32ProviderDefault);
  if (!logon) return Wrapf(logon.error(), "cannot logon user: {}", logon.error());
  // This flag strips the token's privileges except the one for traversing folders, so work done as
  // the account relies on its file permissions.
  auto restricted = platform::CreateRestrictedToken(*logon, platform::kDisableMaxPrivilege);
  logon->Close();  // only the restricted token is handed out
  if (!restricted) {
    return Wrapf(restricted.error(), "cannot create restricted token: {}", restricted.error());
  }
  token = std::move(*restricted);
  return {};
}

Result<platform::Token> logonUser(std::string_view name, std::string_view password) {
  platform::Token token;
  if (auto st = createUserLogonToken(name, password, token); !st) {
    if (token.Valid()) token.Close();
    return st.error();
  }
  return token;
}

}  // namespace

Status AddCert(const fs::path& path, std::string_view name) {
  certStore store;
  if (auto st = store.Open(); !st)
    return Wrapf(st.error(), "unable to open cert store ({})", st.error());
  auto cert = store.LookupFileEncryptCert(name);
  if (!cert) {
    store.Close();
    return Wrapf(cert.error(), "unable to find cert for '{}' ({})", name, cert.error());
  }
  Status st = addEncryptCertToPath(path, *cert);
  store.Close();
  return st;
}

// Matches by SID, not by certificate, so an entry is found even if the account's certificate has
// since left the machine store. An unknown account fails before the file is queried.
Status RemoveCert(const fs::path& path, std::string_view name) {
  auto sid = platform::LookupAccountName(name);
  if (!sid) return sid.error();
  std::optional<EncryptionCertificateHash> kept;
  auto st = queryHashesOnEncryptedFile(path, [&](const EncryptionCertificateHash& h) {
    if (h.user_sid != *sid) return Visit::kContinue;
    auto copy = copyHash(h);
    if (!copy) {
      LOG_ERROR(CryptoLog(), "unable to copy hash: {}", copy.error());
    } else {
      kept = std::move(*copy);
    }
    // Stops at the first entry of the account, so one call removes at most one; an account with
    // two needs two calls.
    return Visit::kStop;
  });
  if (!st) return Wrapf(st.error(), "unable to enum cert on file: {}", st.error());
  if (!kept) {
    LOG_INFO(CryptoLog(), "no cert removed");
    return {};
  }
  if (!platform::IsValidUtf8(path.string())) return Error("encode path to utf16 failed");
  const EncryptionCertificateHash list[] = {*kept};
  if (auto rm = platform::RemoveUsersFromEncryptedFile(path, list); !rm) {
    LOG_ERROR(CryptoLog(), "remove cert failed: {}, {}", rm.error().Code(), rm.error());
  }
  return {};
}

// Collects the hashes first and resolves names afterwards. For example, hash bytes 0a ff owned by
// "alice" give "alice (0aff)".
Result<std::vector<std::string>> EnumCertInfo(const fs::path& path) {
  std::vector<EncryptionCertificateHash> kept;
  auto st = queryHashesOnEncryptedFile(path, [&](const EncryptionCertificateHash& h) {
    auto copy = copyHash(h);
    if (!copy) {
      LOG_ERROR(CryptoLog(), "unable to copy hash: {}", copy.error());
      return Visit::kStop;
    }
    kept.push_back(std::move(*copy));
    return Visit::kContinue;
  });
  if (!st) return st.error();
  std::vector<std::string> lines;
  for (const auto& h : kept) {
    std::string hex = HexEncode(h.hash);
    std::optional<std::string> name;
    if (!h.user_sid.empty()) {
      // A SID that no longer resolves, such as that of a deleted account, leaves name unset and
      // does not fail the listing.
      if (auto n = lookupName(h.user_sid)) name = std::move(*n);
    }
    lines.push_back(name ? fmt::format("{} ({})", *name, hex) : hex);
  }
  return lines;
}

Result<std::vector<std::string>> LookupUserFileEncryptHash(std::string_view name) {
  certStore store;
  if (auto st = store.Open(); !st) return st.error();
  // The SID itself is not used further; the lookup makes an unknown account an error, while a
  // known one without certificates gives an empty list.
  auto sid = platform::LookupAccountName(name);
  if (!sid) return sid.error();
  std::vector<std::string> hashes;
  auto st = lookupFileEncryptCert(store, name, [&](const StoreCertificate& c) {
    // The SHA-1 of the encoded certificate is its Windows thumbprint, so these values can be
    // compared with the hex in EnumCertInfo's lines. A certificate that cannot be hashed is logged
    // and left out.
    auto sha = Sha1(c.encoded);
    if (!sha) {
      LOG_ERROR(CryptoLog(), "calculate sha1 of certificate: {}", sha.error());
      return Visit::kContinue;
    }
    hashes.push_back(HexEncode(*sha));
    return Visit::kContinue;
  });
  store.Close();
  if (!st) return st.error();
  return hashes;
}

Result<bool> IsEncrypted(const fs::path& path) {
  auto attrs = platform::GetFileAttributes(path);
  if (!attrs) return attrs.error();
  return (*attrs & platform::kFileAttributeEncrypted) != 0;
}

Status Impersonate(std::string_view name, std::string_view password) {
  auto token = logonUser(name, password);
  if (!token) return Wrapf(token.error(), "unable to run as service account ({})", token.error());
  Status st = platform::ImpersonateLoggedOnUser(*token);
  // The thread keeps its own reference to the token, so the handle can be closed at once. Closing
  // before the status check releases it on both paths.
  token->Close();
  if (!st) {
    LOG_ERROR(CryptoLog(), "{}", st.error());
    return st;
  }
  return {};
}

// Must run on the thread that called Impersonate; until it succeeds, that thread goes on acting as
// the account.
Status RevertToSelf() { return platform::RevertToSelf(); }

}  // namespace q7::db
