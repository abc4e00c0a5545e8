#include "lib/crypto/key2.h"

#include <simdjson.h>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/crypto/log.h"
#include "lib/utils/data_folder.h"

namespace q7::crypto {
namespace {

constexpr std::size_t kSaltSize = 32;

// A random (version 4) UUID in lower-case text; a failing random source is an error.
Result<std::string> NewRandomUuid() {
  std::uint8_t b[16];
  if (auto st = RandomBytes(b); !st) return st.error();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return FormatUuid(b);
}

// Reads a Base64 text member. The text is taken from the file's own bytes (which the caller
// wipes) rather than unescaped into the parser's scratch space, which is freed as it is.
Result<Bytes> ReadBytesField(simdjson::ondemand::value v, std::string_view key) {
  bool is_null = false;
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return Bytes{};
  simdjson::ondemand::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS || type != simdjson::ondemand::json_type::string) {
    return Errorf("invalid k2 (\"{}\" is not a text)", key);
  }
  std::string_view text = v.raw_json_token();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    return Errorf("invalid k2 (\"{}\" is not a text)", key);
  }
  text = text.substr(1, text.size() - 2);
  // Base64 needs no escapes; a text with one (a hand-edited file) is read the ordinary way.
  if (text.find('\\') != std::string_view::npos && v.get_string().get(text) != simdjson::SUCCESS) {
    return Errorf("invalid k2 (\"{}\" is not a text)", key);
  }
  auto bytes = Base64Decode(text);
  if (!bytes) return Wrapf(bytes.error(), "invalid k2 (\"{}\": {})", key, bytes.error());
  return std::move(*bytes);
}

std::filesystem::path DataPath(std::string_view name) {
  auto p = utils::GetDataFolder(name);
  return p ? *p : std::filesystem::path();
}

}  // namespace

// ---- Key2Info ----

Key2Info::~Key2Info() {
  SecureZero(Salt);
  SecureZero(Body);
}

// Written by hand into one block of the final size: a JSON tree and a growing text would each
// free copies of the Base64 key material unwiped. Base64 needs no escaping.
std::string Key2Info::ToJson() const {
  std::string salt = Salt.empty() ? std::string() : Base64Encode(Salt);
  std::string body = Body.empty() ? std::string() : Base64Encode(Body);
  const std::string version = std::to_string(Version);
  std::string out;
  out.reserve(16 + version.size() + salt.size() + body.size() + 16);
  out += "{\"version\":";
  out += version;
  if (!salt.empty()) {
    out += ",\"s\":\"";
    out += salt;
    out += '"';
  }
  if (!body.empty()) {
    out += ",\"b\":\"";
    out += body;
    out += '"';
  }
  out += '}';
  SecureZero(salt);
  SecureZero(body);
  return out;
}

Result<Key2Info> Key2Info::FromJson(std::string_view text) {
  // The parser reads a copy of the text with room for its padding; the copy is wiped on return.
  struct Padded {
    std::string text;
    ~Padded() { SecureZero(text); }
  } padded;
  padded.text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.text.assign(text);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (auto e =
          parser.iterate(padded.text.data(), padded.text.size(), padded.text.capacity()).get(doc);
      e) {
    return Errorf("invalid k2 ({})", simdjson::error_message(e));
  }
  if (auto e = doc.get_object().get(obj); e)
    return Errorf("invalid k2 ({})", simdjson::error_message(e));
  Key2Info info;
  for (auto field : obj) {
    // Keys are compared where they stand: unescaping one copies the bytes after it (the key
    // material) into the parser's scratch space.
    simdjson::ondemand::raw_json_string raw_key;
    simdjson::ondemand::value v;
    if (field.key().get(raw_key) || field.value().get(v))
      return Error("invalid k2 (malformed member)");
    const std::string_view key = raw_key.is_equal("version") ? "version"
                                 : raw_key.is_equal("s")     ? "s"
                                 : raw_key.is_equal("b")     ? "b"
                                                             : "";
    if (key == "version") {
      std::int64_t n = 0;
      if (v.get_int64().get(n) || n < INT32_MIN || n > INT32_MAX) {
        return Error("invalid k2 (\"version\" is not an integer)");
      }
      info.Version = static_cast<int>(n);
    } else if (key == "s" || key == "b") {
      auto bytes = ReadBytesField(v, key);
      if (!bytes) return bytes.error();
      (key == "s" ? info.Salt : info.Body) = std::move(*bytes);
    }
  }
  if (const char* rest = nullptr; doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Error("invalid k2 (trailing content)");
  }
  return info;
}

Status Key2Info::LoadFromFile(const std::filesystem::path& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return text.error();
  auto info = FromJson(*text);
  SecureZero(*text);
  if (!info) return info.error();
  *this = *info;
  return {};
}

Status Key2Info::SaveToFile(const std::filesystem::path& path) const {
  std::string text = ToJson();
  Status st = utils::WriteFile(path, text, 0600);
  SecureZero(text);
  return st;
}

// ---- Key2Manager ----

Key2Manager::Key2Manager(const system::ISystemUuid& systemMgr)
    : Key2Manager(systemMgr, DataPath("private.key"), DataPath("k2")) {}

Key2Manager::Key2Manager(const system::ISystemUuid& systemMgr, std::filesystem::path privateKeyPath,
                         std::filesystem::path key2Path)
    : systemMgr_(systemMgr),
      privateKeyPath_(std::move(privateKeyPath)),
      key2Path_(std::move(key2Path)) {}

void Key2Manager::Adopt(Key2Info& info) {
  version_ = info.Version;
  DestroyProtector(salt_);
  DestroyProtector(body_);
  // A Protector that cannot take the bytes leaves this manager without them; the failure
  // shows at the next GetKey2 (a derived key cannot silently replace a stored body).
  if (!info.Salt.empty()) {
    if (auto st = salt_.Set(info.Salt); !st) LOG_ERROR(Log(), "keep key2 salt: {}", st.error());
  }
  if (!info.Body.empty()) {
    if (auto st = body_.Set(info.Body); !st) LOG_ERROR(Log(), "keep key2 body: {}", st.error());
  }
  body_lost_ = !info.Body.empty() && body_.IsEmpty();
  salt_lost_ = !info.Salt.empty() && salt_.IsEmpty();
  SecureZero(info.Salt);
  SecureZero(info.Body);
}

Status Key2Manager::LoadFromFile() {
  Key2Info info;
  if (auto st = info.LoadFromFile(key2Path_); !st) return st;
  Adopt(info);
  return {};
}

Status Key2Manager::Init() {
  if (utils::IsFileExist(key2Path_)) return LoadFromFile();
  Key2Info info;
  info.Version = 2;
  if (auto hw = systemMgr_.HwIdInfo(); !hw) {
    LOG_ERROR(Log(), "HwIdInfo failed, {}", hw.error());
  } else {
    info.Salt.resize(kSaltSize);
    if (auto st = RandomBytes(info.Salt); st) {
      Adopt(info);
      return {};
    } else {
      LOG_ERROR(Log(), "fallback to random gen key2, {}", st.error());
      info.Salt.clear();
    }
  }
  // Fallback: a key2 from a random identifier, kept as the stored body.
  auto id = NewRandomUuid();
  if (!id) return Wrapf(id.error(), "genFallbackKey2: {}", id.error());
  auto body = Digest(DigestAlgorithm::kSha256,
                     {AsBytes(kKey2ProductPrefix), AsBytes(*id), AsBytes(kKey2NumberSuffix)});
  if (!body) return body.error();
  info.Body = std::move(*body);
  Adopt(info);
  return {};
}

Result<Bytes> Key2Manager::Derive(bool v2) const {
  auto volume = systemMgr_.GetSystemVolumeUuid();
  if (!volume) {
    LOG_ERROR(Log(), "GetSystemVolumeUuid failed, {}", volume.error());
    return Wrapf(volume.error(), "GetSystemVolumeUuid failed, {}", volume.error());
  }
  if (!v2)
    return Digest(DigestAlgorithm::kMd5,
                  {AsBytes(kKey2ProductPrefix), AsBytes(*volume), AsBytes(kKey2NumberSuffix)});
  return Digest(DigestAlgorithm::kSha256, {AsBytes(kKey2ProductPrefix), AsBytes(*volume),
                                           salt_.Raw(), AsBytes(kKey2NumberSuffix)});
}

Result<Bytes> Key2Manager::GetKey2() const {
  if (body_lost_ || salt_lost_) return Error("key2 material could not be kept in protected memory");
  if (!body_.IsEmpty()) {
    auto raw = body_.Raw();
    return Bytes(raw.begin(), raw.end());
  }
  return Derive(version_ > 1);
}

Status Key2Manager::SetPrivateKey(std::string_view text) const {
  auto key2 = GetKey2();
  if (!key2) return key2.error();
  auto sealed = Encrypt(AsBytes(text), *key2);
  SecureZero(*key2);
  if (!sealed) return sealed.error();
  return utils::WriteFile(privateKeyPath_, AsText(*sealed), 0600);
}

Result<std::string> Key2Manager::GetPrivateKey() const {
  auto sealed = utils::ReadFileToBytes(privateKeyPath_);
  if (!sealed) return sealed.error();
  auto key2 = GetKey2();
  if (!key2) return key2.error();
  auto plain = Decrypt(AsBytes(*sealed), *key2);
  SecureZero(*key2);
  if (!plain) return plain.error();
  std::string text(plain->begin(), plain->end());
  SecureZero(*plain);
  return text;
}

// ---- Package level ----

Key2Manager& DefaultKey2Manager() {
  static const system::Manager systemMgr;
  static Key2Manager mgr(systemMgr);
  return mgr;
}

Status Init() { return DefaultKey2Manager().Init(); }
Result<Bytes> GetKey2() { return DefaultKey2Manager().GetKey2(); }
Result<std::string> GetPrivateKey() { return DefaultKey2Manager().GetPrivateKey(); }
Status SetPrivateKey(std::string_view text) { return DefaultKey2Manager().SetPrivateKey(text); }

}  // namespace q7::crypto
