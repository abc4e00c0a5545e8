// The master key's way into protected memory and its use: DecryptMasterKey opens the server's
// delivery (sealed under key2) into MasterKey(); MasterDecrypt opens a box sealed under the
// master key (the r key) into a fresh Protector. One process-wide reader-writer lock lets any
// number of threads decrypt at once while a replacement of the master key waits for them, so
// no decryption ever reads a released page. Use these functions, not MasterKey() directly.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/protector.h"

namespace q7::crypto {

// Base64 of the sealed master key -> MasterKey(). A failure leaves MasterKey() as it was.
Status DecryptMasterKey(std::string_view text);

// Opens `sealed` with the master key into a new Protector the caller owns. Before the master
// key has arrived this fails on the cipher (empty key). `form` is written with the secret, as
// Protector::Set does.
Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const std::uint8_t> sealed,
                                                 WithForm form = WithForm::kNone);

// Whether the master key has arrived (read under the same lock).
bool IsMasterKeyEmpty();

}  // namespace q7::crypto
