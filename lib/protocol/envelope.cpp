#include "lib/protocol/envelope.h"

#include <fmt/format.h>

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

// `text` + at most kMaxLoggedData bytes of `data` (cut before a UTF-8 sequence that would not
// fit whole) + the length when anything was left out: a message of many megabytes must neither
// flood the log nor be copied whole for it.
std::string Shown(std::string text, std::string_view data) {
  if (data.size() <= kMaxLoggedData) {
    text += data;
    return text;
  }
  std::size_t cut = kMaxLoggedData;
  while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) --cut;
  text.reserve(text.size() + cut + 40);
  text.append(data.substr(0, cut)).append(fmt::format("... ({} bytes)", data.size()));
  return text;
}

// The length alone, for a message with secret fields that is too long to mask and log.
std::string LengthOnly(std::string text, std::string_view data) {
  text += fmt::format("({} bytes)", data.size());
  return text;
}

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

Status DecodeMessage(std::string& buf, Message& out) { return codec::DecodeInPlaceImpl(buf, out); }

std::string FilterOutSensitive(std::string_view channel, std::string_view data) {
  std::string text = Prefix(channel);
  if (channel == kChannelDeviceMetaKey) return text;
  if (channel == kChannelUser) {
    if (data.size() > kMaxLoggedData) return LengthOnly(std::move(text), data);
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
  return Shown(std::move(text), data);
}

std::string FilterOutSensitiveResponse(std::string_view channel, std::string_view data) {
  std::string text = Prefix(channel);
  if ((channel == kChannelUserResetPassword || channel == kChannelUserVerifyOTP) &&
      data.size() > kMaxLoggedData) {
    return LengthOnly(std::move(text), data);
  }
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
    // A one-time code is a credential while it is valid: its logged copy is masked too. Read
    // in place from a wiped copy into a record that wipes itself, so no copy of the code stays.
    struct WipedCopy {
      std::string text;
      ~WipedCopy() { SecureZero(text); }
    } buf{std::string(data)};
    codec::Wiped<UserVerifyOTP> rec;
    if (!DecodeInPlace(buf.text, *rec)) return text;
    if (!rec->Otp.empty()) {
      SecureZero(rec->Otp);
      rec->Otp = kMask;
    }
    auto masked = Encode(*rec);
    if (masked) text += *masked;
    return text;
  }
  return Shown(std::move(text), data);
  return text;
}

}  // namespace q7::protocol
