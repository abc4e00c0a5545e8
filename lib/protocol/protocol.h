// The records exchanged with the directory's server: one struct per record, fields in the
// order they are written, plus SliceString (a secret-bearing value kept as raw JSON text in
// the received buffer) and RawJson (any value passed on undecoded). Plain value types; a
// thread uses its own copies. Reading and writing live in the .cpp files (json_codec.h), so
// this header stays free of JSON libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/user/context/context.h"

namespace q7::protocol {

// A channel name; the key under which request managers are filed.
using ChannelType = std::string;

// Channel names.
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";
inline constexpr std::string_view kChannelUser = "user";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelTenantPublicKey = "tenantPublicKey";
inline constexpr std::string_view kChannelTenantPasswordPolicy = "tenantPasswordPolicy";
inline constexpr std::string_view kChannelUserResetPassword = "userResetPassword";
inline constexpr std::string_view kChannelUserRegenOTP = "userRegenOTP";
inline constexpr std::string_view kChannelUserVerifyOTP = "userVerifyOTP";
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelLog = "log";
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";

inline constexpr std::string_view kIDTypeID = "ID";
inline constexpr std::string_view kIDTypeUsername = "Username";

// One JSON value held as its raw text, undecoded. When read, the text refers to the decoded
// buffer, which must outlive it. Written back unchanged; an empty text is written as null.
struct RawJson {
  std::string_view text;
};

// A secret-bearing JSON value kept as its raw text (quotes and escapes included). Read from
// JSON it refers to the received bytes in place, so Clear wipes the received buffer itself;
// that buffer must outlive the holder. Copies refer to the same bytes.
class SliceString {
 public:
  SliceString() = default;
  // Refers to `raw` (the raw JSON text of one value) in place.
  static SliceString Refer(std::span<char> raw);
  // Owns the JSON string form of `text` (quoted and escaped), for values the agent supplies
  // itself rather than forwards. Clear wipes the owned bytes.
  static SliceString FromText(std::string_view text);

  // The stored raw text; empty when the holder never received a value.
  std::string_view Raw() const { return {data_, size_}; }
  // The stored text without its first and last byte (a JSON string's characters between the
  // quotes, escapes as they are); empty for a stored text shorter than two bytes.
  std::span<const char> Bytes() const;
  // Overwrites the stored bytes with zeros in place.
  void Clear();
  bool Empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<std::vector<char>> owned_;  // set only by FromText
};

// Sent in the "X-Q7-User-Info" header of the connection request.
struct WebsocketClientInfo {
  std::string Company;  // "tenant"
  std::string Role;     // "role"
  std::string ID;       // "uuid"
};

// --- Device and tenant records ---
struct DeviceStatusMessage {
  std::string Status;
};
struct DeviceMetaKeyMessage {
  std::string Key;
};
struct NotifyDeviceMessage {
  std::string Action;
};
struct ErrorMessage {
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t Timestamp = 0;
};
struct CommandMessage {
  std::string UUID;
  std::string Script;
  std::string Action;
  std::int64_t Timestamp = 0;
};
struct DeviceUpgrade {
  std::string Major;
  std::string Minor;
  std::string Hotfix;
  std::string BuildNumber;
  std::string Url;
  std::string Checksum;
};
struct TenantKeyMessage {
  std::string PublicKey;
};
struct TenantPasswordPolicyMessage {
  std::int64_t MinPasswordLen = 0;
  std::int64_t PasswordPolicy = 0;
};
// Empty questions: each only asks the server for the answer on its channel.
struct GetDeviceStatus {};
struct GetDeviceMetaKey {};
struct GetTenantPublicKey {};
struct TenantPasswordPolicy {};

// --- User records ---
struct GetSingleUser {
  std::string ID;
  std::int64_t Version = 0;
};
struct GetUsers {
  std::vector<GetSingleUser> Users;
  std::string IDType;
};
struct UserInfo {
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  std::string HashType;
  std::string HashMeta;
  std::string SrpVerifier;
  std::string SrpSalt;
  std::string UserStatus;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string TOTPKey;
  std::string Privilege;
  std::int64_t Version = 0;
};
struct UserInfos {
  std::vector<std::string> NotFound;
  std::vector<std::string> Forbidden;
  std::vector<UserInfo> Users;
  std::string IDType;
};
struct UserChangeMessage {
  std::string UserID;
  std::string Username;
  std::string Event;
  std::string Meta;
  std::int64_t Version = 0;
};
struct GroupChangeMessage {
  std::string Event;
  std::string Meta;
  std::int64_t Version = 0;
};

// --- Requests forwarded for the logon component, and their answers ---
struct UserResetPassword {
  std::string UserId;
  SliceString SrpVerifier;
  SliceString SrpSalt;
  SliceString EncryptedAESKey;
  SliceString EncryptedNTPassword;
  SliceString OldSrpVerifier;
  std::string Otp;   // omitted when empty
  std::string Lang;  // omitted when empty
};
struct UserRegenOTP {
  std::string UserId;
  std::string Lang;  // omitted when empty
};
struct UserVerifyOTP {
  std::string UserId;
  std::string Otp;
};
struct UserResetPasswordMessage {
  bool Success = false;
  std::string UserId;
};
struct UserRegenOTPMessage {
  bool Success = false;
  std::string UserId;
};
struct UserVerifyOTPMessage {
  bool Success = false;
  std::string UserId;
  std::string TenantRSAPublicKey;
};

// --- Reports ---
struct SystemInfo {
  std::string Platform;
  std::string Hostname;
  std::string AgentVersion;
  std::string AgentAPIVersion;
  std::string CPUBrand;
  std::int32_t CPUPhysicalCores = 0;
  std::int32_t CPULogicalCores = 0;
  std::int64_t Memory = 0;
  std::string UUID;
  std::string SerialNumber;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
};
struct SystemStatus {
  std::int64_t Uptime = 0;
  std::int64_t StorageTotal = 0;
  std::int64_t StorageUsage = 0;
  bool DiskEncrypted = false;
  std::string PrimaryIP;
};
struct ActivityMessage {
  std::string Level;
  std::int64_t Timestamp = 0;
  std::string Actor;
  std::string Event;
};
struct DeviceLogMessage {
  std::string File;
  std::vector<std::string> Logs;
};

// The agent's record of a user: every field of the directory's description with the same
// name. The texts move out of `info` when it is passed as an rvalue and are copied otherwise.
user::context::UserCtx prepareCtxFromUserInfo(UserInfo info);

// JSON reading: keys matched without regard to letter case, unknown keys ignored, missing keys
// and null leave the zero value, a value of the wrong JSON type fails the whole read. Decode
// works on a private copy, so it is meant for records without SliceString or RawJson fields;
// DecodeInPlace parses `buf` itself (growing its capacity for the parser's padding first),
// and the record's SliceString and RawJson fields refer into `buf`.
template <class T>
Result<T> Decode(std::string_view json);
template <class T>
Status DecodeInPlace(std::string& buf, T& out);

// JSON writing: keys in the listed order, omit-when-empty fields left out when empty, every
// other field always written. Text that is not valid UTF-8 fails the encoding, except in the
// reports (SystemInfo, SystemStatus, ActivityMessage and its list, DeviceLogMessage), which
// write each ill-formed sequence as U+FFFD and never fail.
template <class T>
Result<std::string> Encode(const T& value);

}  // namespace q7::protocol
