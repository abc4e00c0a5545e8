#include "lib/protocol/envelope.h"

#include "lib/base/bytes.h"
#include "lib/protocol/records.h"

namespace q7::protocol::codec {
template <>
struct Record<Message> {
  static constexpr auto fields =
      std::make_tuple(F("channel", &Message::Channel), F("data", &Message::Data));
};
}  // namespace q7::protocol::codec

namespace q7::protocol {
namespace {

constexpr std::string_view kMask = "******";

std::string Prefix(std::string_view channel) {
  std::string p;
  p.reserve(channel.size() + 3);
  p += '[';
  p += channel;
  p += "] ";
  return p;
}

}  // namespace

Result<std::string> EncodeMessage(std::string_view channel, std::string_view data_json) {
  return codec::EncodeImpl(Message{std::string(channel), RawJson{data_json}});
}

Status DecodeMessage(std::string& buf, Message& out) {
  return codec::DecodeInPlaceImpl(buf, out);
}

std::string FilterOutSensitive(std::string_view channel, std::string_view data) {
  std::string text = Prefix(channel);
  if (channel == kChannelDeviceMetaKey) return text;
  if (channel == kChannelUser) {
    auto infos = Decode<UserInfos>(data);
    if (!infos) return text;
    for (auto& u : infos->Users) {
      // The masked fields are wiped first: an assignment keeps the old text's block.
      for (std::string* f : {&u.HashMeta, &u.HashType, &u.SrpSalt, &u.SrpVerifier, &u.TOTPKey}) {
        SecureZero(*f);
      }
      u.HashMeta = kMask;
      u.HashType = kMask;
      u.SrpSalt = kMask;
      u.SrpVerifier = kMask;
      u.TOTPKey = kMask;
    }
    auto masked = Encode(*infos);
    if (masked) text += *masked;
    return text;
  }
  text += data;
  return text;
}

std::string FilterOutSensitiveResponse(std::string_view channel, std::string_view data) {
  std::string text = Prefix(channel);
  if (channel == kChannelUserResetPassword) {
    // The copy the record refers into, wiped on every way out.
    struct WipedCopy {
      std::string text;
      ~WipedCopy() { SecureZero(text); }
    } buf{std::string(data)};
    UserResetPassword rec;
    if (DecodeInPlace(buf.text, rec)) {
      const auto mask = SliceString::FromText(kMask);
      rec.SrpVerifier = mask;
      rec.SrpSalt = mask;
      rec.EncryptedAESKey = mask;
      rec.EncryptedNTPassword = mask;
      rec.OldSrpVerifier = mask;
      if (!rec.Otp.empty()) {
        SecureZero(rec.Otp);
        rec.Otp = kMask;
      }
      auto masked = Encode(rec);
      if (masked) text += *masked;
    }
    return text;
  }
  if (channel == kChannelUserVerifyOTP) {
    // A one-time code is a credential while it is valid: its logged copy is masked too.
    auto rec = Decode<UserVerifyOTP>(data);
    if (!rec) return text;
    if (!rec->Otp.empty()) {
      SecureZero(rec->Otp);
      rec->Otp = kMask;
    }
    auto masked = Encode(*rec);
    if (masked) text += *masked;
    return text;
  }
  text += data;
  return text;
}

}  // namespace q7::protocol
