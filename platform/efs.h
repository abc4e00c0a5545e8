// File encryption as the agent sees it: which accounts' certificates may open an encrypted
// file, and whether a file or folder carries the encrypted attribute. The POSIX stand-in keeps
// each file's user list and each folder's attribute in one sidecar file,
// <host root>/certstore/efs.json (locked, atomically replaced), keyed by path and inode (its
// number, generation and birth time) so a deleted and re-created file is a new, unencrypted
// file even when it is given the old inode number. File contents are not encrypted; a
// file's list is enforced where the agent opens it (CheckFileAccess). Safe from any thread and
// any process; the caller's identity is the calling thread's (see platform/logon.h). The
// FileEncryption area of a host holds these operations; the free functions below forward to
// the default host's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "platform/certstore.h"
#include "platform/sys_error.h"

namespace q7::platform {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeEncrypted = 0x4000;

struct EncryptionCertificate {
  std::string user_sid;
  StoreCertificate cert;
};

struct EncryptionCertificateHash {
  std::string user_sid;             // may be empty (no SID)
  Bytes hash;                       // SHA-1 thumbprint of the user's certificate
  std::string display_information;  // e.g. "name(name@host)"; may be empty
};

class FileEncryption {
 public:
  virtual ~FileEncryption() = default;
  virtual Status AddUsersToEncryptedFile(const std::filesystem::path& path,
                                         std::span<const EncryptionCertificate> users) = 0;
  virtual Status RemoveUsersFromEncryptedFile(
      const std::filesystem::path& path, std::span<const EncryptionCertificateHash> hashes) = 0;
  virtual Result<std::vector<EncryptionCertificateHash>> QueryUsersOnEncryptedFile(
      const std::filesystem::path& path) = 0;
  virtual Result<std::uint32_t> GetFileAttributes(const std::filesystem::path& path) = 0;
  virtual Status SetFolderEncrypted(const std::filesystem::path& folder, bool encrypted) = 0;
  virtual Status CreateFileAsCaller(const std::filesystem::path& path) = 0;
  virtual Status CheckFileAccess(const std::filesystem::path& path) = 0;
};

// Grants the listed certificates access. The caller must be on the file's list.
// kErrorFileNotEncrypted when the file is not encrypted.
Status AddUsersToEncryptedFile(const std::filesystem::path& path,
                               std::span<const EncryptionCertificate> users);
// Revokes the listed hashes (matched by hash bytes). The caller must be on the file's list.
Status RemoveUsersFromEncryptedFile(const std::filesystem::path& path,
                                    std::span<const EncryptionCertificateHash> hashes);
// Everyone who can open the file, in the order they were granted.
Result<std::vector<EncryptionCertificateHash>> QueryUsersOnEncryptedFile(
    const std::filesystem::path& path);

// kFileAttributeDirectory / kFileAttributeNormal, plus kFileAttributeEncrypted.
// kErrorFileNotFound (2) for a missing path.
Result<std::uint32_t> GetFileAttributes(const std::filesystem::path& path);

// Sets or clears the encrypted attribute of an existing folder (what an administrator does
// with the system's file-encryption tool): files created in it afterwards are encrypted.
Status SetFolderEncrypted(const std::filesystem::path& folder, bool encrypted);

// Creates a new, empty file (0600) as the calling thread's identity. In a folder with the
// encrypted attribute the file is encrypted with that identity's file-encryption certificate
// (the first matching one in "TrustedPeople", or a personal one the layer makes for it).
// Fails when the file exists.
Status CreateFileAsCaller(const std::filesystem::path& path);

// kErrorAccessDenied when the file is encrypted and the calling thread's identity is not on its
// list. Missing or unencrypted files pass.
Status CheckFileAccess(const std::filesystem::path& path);

}  // namespace q7::platform
