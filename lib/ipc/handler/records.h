// The request records of the pipe's actions and their JSON field tables. Heavy (pulls in the
// JSON codec): include it from this folder's .cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/json_codec.h"
#include "lib/protocol/protocol.h"

namespace q7::ipc::handler {

// Room a raw request text needs after its last byte for in-place parsing.
inline constexpr std::size_t kParsePadding = simdjson::SIMDJSON_PADDING;

// Describes JSON requests of the pipe's actions as plain structs, each with a table that ties JSON
// keys to its members. Code that decodes a request names the struct as the template argument, and
// the compiler picks the Record specialization for that type, so a new request needs both halves.
// Requests without secret fields go through Parse, which reads from a copy; for the others the raw
// text itself is decoded in place, in a buffer with kParsePadding spare bytes. Nothing here checks
// ranges or lengths.
struct SetConnectedRequest {
  bool Connected = false;
};
struct CheckLoginRequest {
  std::uint64_t ProcessID = 0;
};
struct GetRandomKeyRequest {
  std::string Username;
};
// Level and LogTime are signed and 64 bits wide, so a value such as level 3 or time -1 still fits
// and can be compared with the limits in AddActivityHandler (kMaxLevel is 2). LogTime counts
// milliseconds, as kMaxLogTime does.
struct AddActivityRequest {
  std::int64_t Level = 0;
  std::int64_t LogTime = 0;
  std::string Actor;
  std::string Event;
  std::vector<std::string> DisplayArgs;
};
struct UserGetPasswordPendingInfoRequest {
  std::string Username;
};
struct UserRegenOTPRequest {
  std::string UserID;
  std::string Lang;
};
struct UserVerifyOTPRequest {
  std::string UserID;
  std::string Otp;
};
struct UserActivateRequest {
  std::string UserID;
  protocol::SliceString SrpVerifier;
  protocol::SliceString SrpSalt;
  protocol::SliceString EncryptedAESKey;
  protocol::SliceString EncryptedNTPassword;
  // Sent along with the request even though the action also needs a code already accepted on the
  // connection.
  std::string Otp;
  std::string Lang;
};
struct UserResetPasswordRequest {
  std::string UserID;
  protocol::SliceString SrpVerifier;
  protocol::SliceString SrpSalt;
  protocol::SliceString EncryptedAESKey;
  protocol::SliceString EncryptedNTPassword;
  // Stands where UserActivateRequest has Otp: a reset is proven by the old verifier, not by a
  // one-time code.
  protocol::SliceString OldSrpVerifier;
  std::string Lang;
};

// Reads a record from a copy of `text` (for records without secret fields).
template <class T>
Result<T> Parse(std::string_view text) {
  // Leaves `text` untouched, but a caller that later wipes `text` does not reach the copy, hence
  // the limit to records without secrets.
  return protocol::codec::DecodeCopy<T>(text);
}

}  // namespace q7::ipc::handler

namespace q7::protocol::codec {

namespace ih = ::q7::ipc::handler;

// The specializations must sit in the codec's namespace and be seen before the type is first
// decoded. The quoted key is the wire name: renaming a member is harmless, while changing the key
// breaks the logon component's requests.
template <>
struct Record<ih::SetConnectedRequest> {
  static constexpr auto fields =
      std::make_tuple(F("connected", &ih::SetConnectedRequest::Connected));
};
template <>
struct Record<ih::CheckLoginRequest> {
  static constexpr auto fields =
      std::make_tuple(F("process_id", &ih::CheckLoginRequest::ProcessID));
};
template <>
struct Record<ih::GetRandomKeyRequest> {
  static constexpr auto fields = std::make_tuple(F("username", &ih::GetRandomKeyRequest::Username));
};
template <>
struct Record<ih::AddActivityRequest> {
  static constexpr auto fields = std::make_tuple(
      F("level", &ih::AddActivityRequest::Level), F("log_time", &ih::AddActivityRequest::LogTime),
      F("actor", &ih::AddActivityRequest::Actor), F("event", &ih::AddActivityRequest::Event),
      F("display_args", &ih::AddActivityRequest::DisplayArgs));
};
template <>
struct Record<ih::UserGetPasswordPendingInfoRequest> {
  static constexpr auto fields =
      std::make_tuple(F("username", &ih::UserGetPasswordPendingInfoRequest::Username));
};
template <>
struct Record<ih::UserRegenOTPRequest> {
  static constexpr auto fields = std::make_tuple(F("user_id", &ih::UserRegenOTPRequest::UserID),
                                                 F("lang", &ih::UserRegenOTPRequest::Lang));
};
template <>
struct Record<ih::UserVerifyOTPRequest> {
  static constexpr auto fields = std::make_tuple(F("user_id", &ih::UserVerifyOTPRequest::UserID),
                                                 F("otp", &ih::UserVerifyOTPRequest::Otp));
};
template <>
struct Record<ih::UserActivateRequest> {
  static constexpr auto fields = std::make_tuple(
      F("user_id", &ih::UserActivateRequest::UserID),
      F("srp_verifier", &ih::UserActivateRequest::SrpVerifier),
      F("srp_salt", &ih::UserActivateRequest::SrpSalt),
      F("encrypted_aes_key", &ih::UserActivateRequest::EncryptedAESKey),
      F("encrypted_ntpassword", &ih::UserActivateRequest::EncryptedNTPassword),
      F("otp", &ih::UserActivateRequest::Otp), F("lang", &ih::UserActivateRequest::Lang));
};
// Five of these members share the type SliceString, so swapping two pointers, say those of
// "srp_verifier" and "old_srp_verifier", would compile and silently mix up the values.
template <>
struct Record<ih::UserResetPasswordRequest> {
  static constexpr auto fields =
      std::make_tuple(F("user_id", &ih::UserResetPasswordRequest::UserID),
                      F("srp_verifier", &ih::UserResetPasswordRequest::SrpVerifier),
                      F("srp_salt", &ih::UserResetPasswordRequest::SrpSalt),
                      F("encrypted_aes_key", &ih::UserResetPasswordRequest::EncryptedAESKey),
                      F("encrypted_ntpassword", &ih::UserResetPasswordRequest::EncryptedNTPassword),
                      F("old_srp_verifier", &ih::UserResetPasswordRequest::OldSrpVerifier),
                      F("lang", &ih::UserResetPasswordRequest::Lang));
};

}  // namespace q7::protocol::codec
