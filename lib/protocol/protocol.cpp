/*
 * Implements the raw-text holder and the user-record conversion, and compiles the JSON entry
 * points for each record. Decode, DecodeInPlace and Encode only forward to the codec templates,
 * which work from the field tables in records.h. Their bodies are in this source file, so other
 * files can link only against the types instantiated at the bottom: a new record needs both a
 * table and a line in that list.
 */
#include "lib/protocol/protocol.h"

#include <algorithm>

#include "lib/base/bytes.h"
#include "lib/protocol/records.h"

namespace q7::protocol {

SliceString SliceString::Refer(std::span<char> raw) {
  SliceString s;
  s.data_ = raw.data();
  s.size_ = raw.size();
  return s;
}

SliceString SliceString::FromText(std::string_view text) {
  std::string quoted;
  codec::WriteString(quoted, text);  // never fails for text the agent produced itself
  SliceString s;
  s.owned_ = std::make_shared<std::vector<char>>(quoted.begin(), quoted.end());
  // The quoted form holds the secret as well, so it is wiped once the shared vector has its own
  // copy.
  SecureZero(quoted);
  // The vector is never resized, so this pointer stays valid in copies of the holder, which share
  // ownership of it.
  s.data_ = s.owned_->data();
  s.size_ = s.owned_->size();
  return s;
}

std::span<const char> SliceString::Bytes() const {
  // Without this check, size_ - 2 would wrap to a huge length for a size of 0 or 1.
  if (size_ < 2) return {};
  return {data_ + 1, size_ - 2};
}

// Pointer and size are kept, so Raw afterwards returns the same number of zero bytes and Empty
// does not become true.
void SliceString::Clear() {
  if (data_ == nullptr) return;
  SecureZero(data_, size_);
}

user::context::UserCtx prepareCtxFromUserInfo(UserInfo info) {
  user::context::UserCtx u;
  u.UserID = std::move(info.UserID);
  u.Username = std::move(info.Username);
  u.DisplayName = std::move(info.DisplayName);
  u.HashType = std::move(info.HashType);
  u.HashMeta = std::move(info.HashMeta);
  u.SrpVerifier = std::move(info.SrpVerifier);
  u.SrpSalt = std::move(info.SrpSalt);
  u.UserStatus = std::move(info.UserStatus);
  u.UID = info.UID;
  u.GID = info.GID;
  u.TOTPKey = std::move(info.TOTPKey);
  u.Privilege = std::move(info.Privilege);
  u.Version = info.Version;
  return u;
}

template <class T>
Result<T> Decode(std::string_view json) {
  return codec::DecodeCopy<T>(json);
}

template <class T>
Status DecodeInPlace(std::string& buf, T& out) {
  return codec::DecodeInPlaceImpl(buf, out);
}

template <class T>
Result<std::string> Encode(const T& value) {
  return codec::EncodeImpl(value);
}

#define Q7_INSTANTIATE(T)                             \
  template Result<T> Decode<T>(std::string_view);     \
  template Status DecodeInPlace<T>(std::string&, T&); \
  template Result<std::string> Encode<T>(const T&)

Q7_INSTANTIATE(WebsocketClientInfo);
Q7_INSTANTIATE(DeviceStatusMessage);
Q7_INSTANTIATE(DeviceMetaKeyMessage);
Q7_INSTANTIATE(NotifyDeviceMessage);
Q7_INSTANTIATE(ErrorMessage);
Q7_INSTANTIATE(CommandMessage);
Q7_INSTANTIATE(DeviceUpgrade);
Q7_INSTANTIATE(TenantKeyMessage);
Q7_INSTANTIATE(TenantPasswordPolicyMessage);
Q7_INSTANTIATE(GetDeviceStatus);
Q7_INSTANTIATE(GetDeviceMetaKey);
Q7_INSTANTIATE(GetTenantPublicKey);
Q7_INSTANTIATE(TenantPasswordPolicy);
Q7_INSTANTIATE(GetSingleUser);
Q7_INSTANTIATE(GetUsers);
Q7_INSTANTIATE(UserInfo);
Q7_INSTANTIATE(UserInfos);
Q7_INSTANTIATE(UserChangeMessage);
Q7_INSTANTIATE(GroupChangeMessage);
Q7_INSTANTIATE(UserResetPassword);
Q7_INSTANTIATE(UserRegenOTP);
Q7_INSTANTIATE(UserVerifyOTP);
Q7_INSTANTIATE(UserResetPasswordMessage);
Q7_INSTANTIATE(UserRegenOTPMessage);
Q7_INSTANTIATE(UserVerifyOTPMessage);
Q7_INSTANTIATE(SystemInfo);
Q7_INSTANTIATE(SystemStatus);
Q7_INSTANTIATE(ActivityMessage);
Q7_INSTANTIATE(DeviceLogMessage);
Q7_INSTANTIATE(std::vector<ActivityMessage>);

}  // namespace q7::protocol
