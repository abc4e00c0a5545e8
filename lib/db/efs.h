// What the "system" protection mode of the verifier store needs from file encryption: finding
// an account's file-encryption certificate in the machine's "TrustedPeople" store, granting it
// access to an encrypted file and revoking another account's, listing who can open a file (a
// diagnostic), telling whether a file or folder is encrypted, and running the calling thread as
// the service account. No shared state: any thread may call these; impersonation belongs to
// the calling thread only, so Impersonate, the work done as the account, and RevertToSelf run
// on one thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace q7::db {

inline constexpr std::string_view kLocalSystemAccount = "SYSTEM";

// Grants `name`'s file-encryption certificate access to the encrypted file at `path`.
// Errors: "unable to open cert store (...)", "unable to find cert for '<name>' (...)",
// "add cert failed(<code>, ...)".
Status AddCert(const std::filesystem::path& path, std::string_view name);
// Revokes the first certificate of `name` on the file. Succeeds (logging "no cert removed")
// when the account has none; a refused removal is only logged.
Status RemoveCert(const std::filesystem::path& path, std::string_view name);
// One line per certificate hash on the file: "<account> (<hex>)" or "<hex>".
Result<std::vector<std::string>> EnumCertInfo(const std::filesystem::path& path);
// The lower-case hex SHA-1 of every file-encryption certificate of `name` in the store.
Result<std::vector<std::string>> LookupUserFileEncryptHash(std::string_view name);
// Whether the file or folder carries the encrypted attribute; a missing path fails.
Result<bool> IsEncrypted(const std::filesystem::path& path);

// Makes the calling thread run as `name` (a restricted token). Errors: "unable to run as
// service account (...)"; the thread is then not impersonating.
Status Impersonate(std::string_view name, std::string_view password);
// Ends the calling thread's impersonation.
Status RevertToSelf();

}  // namespace q7::db
