#include "lib/crypto/master_key.h"

#include <shared_mutex>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/no_destructor.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/log.h"

namespace q7::crypto {
namespace {

// Readers (MasterDecrypt, IsMasterKeyEmpty) share it; replacing the master key takes it alone.
std::shared_mutex& MasterMutex() {
  static NoDestructor<std::shared_mutex> mu;  // used by any thread until the process ends
  return *mu;
}

}  // namespace

Status DecryptMasterKey(std::string_view text) {
  auto sealed = Base64Decode(text);
  if (!sealed) return sealed.error();
  auto key2 = GetKey2();
  if (!key2) return key2.error();
  auto master = Decrypt(*sealed, *key2);
  SecureZero(*key2);
  if (!master) return master.error();
  std::unique_lock lock(MasterMutex());
  Status st = MasterKey().Set(*master);  // zeroes `master`
  SecureZero(*master);
  return st;
}

Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const std::uint8_t> sealed,
                                                 WithForm form) {
  Result<Bytes> plain = Error("not decrypted");
  {
    std::shared_lock lock(MasterMutex());
    // The key's page stays read-only: reading it needs no change of protection (an empty
    // key fails on the cipher).
    plain = Decrypt(sealed, MasterKey().Raw());
  }
  if (!plain) return plain.error();
  auto out = std::make_unique<Protector>();
  Status st = out->Set(*plain, form);
  SecureZero(*plain);
  if (!st) return st.error();
  return out;
}

bool IsMasterKeyEmpty() {
  std::shared_lock lock(MasterMutex());
  return MasterKey().IsEmpty();
}

}  // namespace q7::crypto
