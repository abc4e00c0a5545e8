// Field tables of every record in protocol.h: the JSON key of each field, in the order it is
// written, and which fields are left out when empty. Heavy (pulls in json_codec.h): include it
// from .cpp files only, when a record of this package is nested in a record of another.
#pragma once

#include "lib/protocol/json_codec.h"
#include "lib/protocol/protocol.h"

namespace q7::protocol::codec {

// Specializes Record for T with a compile-time tuple of field entries. Tuple order is the order in
// which keys are written, so moving an entry changes the output text. The macro must be used
// inside this namespace, where the Record template belongs. T must not contain a bare comma,
// because the preprocessor would split it into two arguments.
#define Q7_RECORD(T, ...)                                        \
  template <>                                                    \
  struct Record<T> {                                             \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// Keys and member names are independent: Company travels as "tenant" and ID as "uuid". Renaming a
// member leaves the JSON alone, while editing the string changes what the other side sees.
Q7_RECORD(WebsocketClientInfo, F("tenant", &WebsocketClientInfo::Company),
          F("role", &WebsocketClientInfo::Role), F("uuid", &WebsocketClientInfo::ID));

Q7_RECORD(DeviceStatusMessage, F("status", &DeviceStatusMessage::Status));
Q7_RECORD(DeviceMetaKeyMessage, F("key", &DeviceMetaKeyMessage::Key));
Q7_RECORD(NotifyDeviceMessage, F("action", &NotifyDeviceMessage::Action));
Q7_RECORD(ErrorMessage, F("code", &ErrorMessage::Code), F("message", &ErrorMessage::Message),
          F("timestamp", &ErrorMessage::Timestamp));
Q7_RECORD(CommandMessage, F("uuid", &CommandMessage::UUID), F("script", &CommandMessage::Script),
          F("action", &CommandMessage::Action), F("timestamp", &CommandMessage::Timestamp));
// "build_number" is the only key in these tables with an underscore. Matching ignores letter case
// but not the underscore, so "buildNumber" would count as an unknown key and leave the field
// empty.
Q7_RECORD(DeviceUpgrade, F("major", &DeviceUpgrade::Major), F("minor", &DeviceUpgrade::Minor),
          F("hotfix", &DeviceUpgrade::Hotfix), F("build_number", &DeviceUpgrade::BuildNumber),
          F("url", &DeviceUpgrade::Url), F("checksum", &DeviceUpgrade::Checksum));
// DeviceMetaKeyMessage also consists of a single "key", so the JSON alone does not tell the two
// apart; the reader has to know which record it expects.
Q7_RECORD(TenantKeyMessage, F("key", &TenantKeyMessage::PublicKey));
Q7_RECORD(TenantPasswordPolicyMessage,
          F("minPasswordLen", &TenantPasswordPolicyMessage::MinPasswordLen),
          F("passwordPolicy", &TenantPasswordPolicyMessage::PasswordPolicy));
// With no field entries the tuple is empty, and the record is written as {}.
Q7_RECORD(GetDeviceStatus);
Q7_RECORD(GetDeviceMetaKey);
Q7_RECORD(GetTenantPublicKey);
Q7_RECORD(TenantPasswordPolicy);

Q7_RECORD(GetSingleUser, F("id", &GetSingleUser::ID), F("version", &GetSingleUser::Version));
// Each element of "users" is written through the GetSingleUser table, so a change to that table
// changes this record as well.
Q7_RECORD(GetUsers, F("users", &GetUsers::Users), F("idType", &GetUsers::IDType));
// The user's identifier is "id" here but "userId" in the forwarded requests below, so the key
// cannot be carried over from one table to another.
Q7_RECORD(UserInfo, F("id", &UserInfo::UserID), F("username", &UserInfo::Username),
          F("displayName", &UserInfo::DisplayName), F("hashType", &UserInfo::HashType),
          F("hashMeta", &UserInfo::HashMeta), F("srpVerifier", &UserInfo::SrpVerifier),
          F("srpSalt", &UserInfo::SrpSalt), F("userStatus", &UserInfo::UserStatus),
          F("uid", &UserInfo::UID), F("gid", &UserInfo::GID), F("totpKey", &UserInfo::TOTPKey),
          F("privilege", &UserInfo::Privilege), F("version", &UserInfo::Version));
// The elements of "users" follow the UserInfo table above.
Q7_RECORD(UserInfos, F("notFound", &UserInfos::NotFound), F("forbidden", &UserInfos::Forbidden),
          F("users", &UserInfos::Users), F("idType", &UserInfos::IDType));
Q7_RECORD(UserChangeMessage, F("id", &UserChangeMessage::UserID),
          F("username", &UserChangeMessage::Username), F("event", &UserChangeMessage::Event),
          F("meta", &UserChangeMessage::Meta), F("version", &UserChangeMessage::Version));
Q7_RECORD(GroupChangeMessage, F("event", &GroupChangeMessage::Event),
          F("meta", &GroupChangeMessage::Meta), F("version", &GroupChangeMessage::Version));

// The third argument true marks a field that is left out when empty. The raw holders do not have
// it, so one that was never set is still written, as "". Without the flag on otp and lang, a
// request lacking them would carry empty strings instead of no keys.
Q7_RECORD(UserResetPassword, F("userId", &UserResetPassword::UserId),
          F("srpVerifier", &UserResetPassword::SrpVerifier),
          F("srpSalt", &UserResetPassword::SrpSalt),
          F("encryptedAESKey", &UserResetPassword::EncryptedAESKey),
          F("encryptedNTPassword", &UserResetPassword::EncryptedNTPassword),
          F("oldSrpVerifier", &UserResetPassword::OldSrpVerifier),
          F("otp", &UserResetPassword::Otp, true), F("lang", &UserResetPassword::Lang, true));
Q7_RECORD(UserRegenOTP, F("userId", &UserRegenOTP::UserId), F("lang", &UserRegenOTP::Lang, true));
// Unlike in UserResetPassword, otp has no omit flag here: an empty code is sent as "otp":"".
Q7_RECORD(UserVerifyOTP, F("userId", &UserVerifyOTP::UserId), F("otp", &UserVerifyOTP::Otp));
Q7_RECORD(UserResetPasswordMessage, F("success", &UserResetPasswordMessage::Success),
          F("userId", &UserResetPasswordMessage::UserId));
Q7_RECORD(UserRegenOTPMessage, F("success", &UserRegenOTPMessage::Success),
          F("userId", &UserRegenOTPMessage::UserId));
Q7_RECORD(UserVerifyOTPMessage, F("success", &UserVerifyOTPMessage::Success),
          F("userId", &UserVerifyOTPMessage::UserId),
          F("tenantRSAPublicKey", &UserVerifyOTPMessage::TenantRSAPublicKey));

// The member's type sets the accepted range: the core counts are 32-bit, so 4294967296 fails the
// read, while memory takes 64-bit values. For "agentApiVersion" the spelling here decides what is
// written, although reading would accept any letter case.
Q7_RECORD(SystemInfo, F("platform", &SystemInfo::Platform), F("hostname", &SystemInfo::Hostname),
          F("agentVersion", &SystemInfo::AgentVersion),
          F("agentApiVersion", &SystemInfo::AgentAPIVersion), F("cpuBrand", &SystemInfo::CPUBrand),
          F("cpuPhysicalCores", &SystemInfo::CPUPhysicalCores),
          F("cpuLogicalCores", &SystemInfo::CPULogicalCores), F("memory", &SystemInfo::Memory),
          F("uuid", &SystemInfo::UUID), F("serialNumber", &SystemInfo::SerialNumber),
          F("os", &SystemInfo::OS), F("osVersion", &SystemInfo::OSVersion),
          F("arch", &SystemInfo::Arch));
Q7_RECORD(SystemStatus, F("uptime", &SystemStatus::Uptime),
          F("storageTotal", &SystemStatus::StorageTotal),
          F("storageUsage", &SystemStatus::StorageUsage),
          F("diskEncrypted", &SystemStatus::DiskEncrypted),
          F("primaryIp", &SystemStatus::PrimaryIP));
Q7_RECORD(ActivityMessage, F("level", &ActivityMessage::Level),
          F("timestamp", &ActivityMessage::Timestamp), F("actor", &ActivityMessage::Actor),
          F("event", &ActivityMessage::Event));
Q7_RECORD(DeviceLogMessage, F("file", &DeviceLogMessage::File), F("logs", &DeviceLogMessage::Logs));

// The reports: text read off the machine (hardware names, addresses, log lines, activity
// details) goes out with odd bytes replaced rather than not at all.
#define Q7_REPLACES_INVALID_TEXT(T)                              \
  template <>                                                    \
  struct TextModeOf<T> {                                         \
    static constexpr TextMode value = TextMode::kReplaceInvalid; \
  }
// A type without such an entry fails to encode when its text is not valid UTF-8. That suits
// queries, where a replaced character in a user name would ask about a different name, so only
// reports belong in this list.
Q7_REPLACES_INVALID_TEXT(SystemInfo);
Q7_REPLACES_INVALID_TEXT(SystemStatus);
Q7_REPLACES_INVALID_TEXT(ActivityMessage);
// The list needs its own entry because std::vector<ActivityMessage> is a different type, to which
// the specialization for its element does not apply.
Q7_REPLACES_INVALID_TEXT(std::vector<ActivityMessage>);
Q7_REPLACES_INVALID_TEXT(DeviceLogMessage);

}  // namespace q7::protocol::codec
