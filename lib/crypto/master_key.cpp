#include "lib/crypto/master_key.h"

#include <mutex>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/no_destructor.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/log.h"

namespace q7::crypto {

Status MasterKeyHolder::DecryptMasterKey(std::string_view text, const Key2Manager& keys) {
  auto sealed = Base64Decode(text);
  if (!sealed) return sealed.error();
  auto key2 = keys.GetKey2();
  if (!key2) return key2.error();
  auto master = Decrypt(*sealed, *key2);
  SecureZero(*key2);
  if (!master) return master.error();
  std::unique_lock lock(mu_);
  Status st = key_.Set(*master);  // zeroes `master`
  SecureZero(*master);
  return st;
}

Result<std::unique_ptr<Protector>> MasterKeyHolder::MasterDecrypt(
    std::span<const std::uint8_t> sealed, WithForm form) const {
  Result<Bytes> plain = Error("not decrypted");
  {
    std::shared_lock lock(mu_);
    // The key's page stays read-only: reading it needs no change of protection (an empty
    // key fails on the cipher).
    plain = Decrypt(sealed, key_.Raw());
  }
  if (!plain) return plain.error();
  auto out = std::make_unique<Protector>();
  Status st = out->Set(*plain, form);
  SecureZero(*plain);
  if (!st) return st.error();
  return out;
}

bool MasterKeyHolder::IsEmpty() const {
  std::shared_lock lock(mu_);
  return key_.IsEmpty();
}

MasterKeyHolder& ProcessMasterKey() {
  static NoDestructor<MasterKeyHolder> holder(MasterKey());  // used by any thread until exit
  return *holder;
}

Status DecryptMasterKey(std::string_view text) {
  return ProcessMasterKey().DecryptMasterKey(text, DefaultKey2Manager());
}

Result<std::unique_ptr<Protector>> MasterDecrypt(std::span<const std::uint8_t> sealed,
                                                 WithForm form) {
  return ProcessMasterKey().MasterDecrypt(sealed, form);
}

bool IsMasterKeyEmpty() { return ProcessMasterKey().IsEmpty(); }

}  // namespace q7::crypto
