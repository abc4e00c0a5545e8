// The master key's holder: DecryptMasterKey opens the server's delivery (sealed under key2)
// into the held Protector; MasterDecrypt opens a box sealed under the master key (the r key)
// into a fresh Protector. Its reader-writer lock lets any number of threads decrypt at once
// while a replacement of the master key waits for them, so no decryption ever reads a released
// page. A holder is given to whoever uses the master key; any thread may call it. The process's
// holder is that of MasterKey(): use it, not MasterKey() directly.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/protector.h"

namespace q7::crypto {

class Key2Manager;

class MasterKeyHolder {
 public:
  // `key` is where the master key lives; it outlives the holder.
  explicit MasterKeyHolder(Protector& key) : key_(key) {}
  MasterKeyHolder(const MasterKeyHolder&) = delete;
  MasterKeyHolder& operator=(const MasterKeyHolder&) = delete;

  // Base64 of the master key sealed under the key2 of `keys` -> the held key. A failure leaves
  // the held key as it was.
  Status DecryptMasterKey(std::string_view text, const Key2Manager& keys);

  // Opens `sealed` with the master key into a new Protector the caller owns. Before the master
  // key has arrived this fails on the cipher (empty key). `form` is written with the secret, as
  // Protector::Set does.
  Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const std::uint8_t> sealed,
                                                   WithForm form = WithForm::kNone) const;

  // Whether the master key has not arrived (read under the same lock).
  bool IsEmpty() const;

 private:
  Protector& key_;
  // Readers (MasterDecrypt, IsEmpty) share it; replacing the master key takes it alone.
  mutable std::shared_mutex mu_;
};

// The holder of MasterKey(), made on first use and never destroyed.
MasterKeyHolder& ProcessMasterKey();

// The package-level operations: the process's holder, with the process's key2 manager.
Status DecryptMasterKey(std::string_view text);
Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const std::uint8_t> sealed,
                                                 WithForm form = WithForm::kNone);
bool IsMasterKeyEmpty();

}  // namespace q7::crypto
