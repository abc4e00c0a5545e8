// q7-install: lays out a fresh installation of the agent on the default host (this machine's
// /var/lib/velmq7ia, settings under /etc/velmq7ia; or a simulated host root): settings, device
// status, the device's RSA key sealed under key2, the random database with the r key sealed
// under a new master key, the service account with its file-encryption certificate, and the
// enrolment record the directory imports. Every path it writes, besides the record's, comes
// from the host's areas. With --config-version below 6 it writes the older layout
// that the agent's migrations start from.
#include "tools/q7-install/install.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/protector.h"
#include "lib/db/efs.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"
#include "platform/accounts.h"
#include "platform/certstore.h"
#include "platform/efs.h"
#include "platform/shared_file.h"
#include "sign/crypto/crypto.h"

namespace q7::install {
namespace {

using user::context::kServiceAccountName;

namespace fs = std::filesystem;

// Wipes one secret buffer when it goes out of scope, whichever way the run returns. Declared
// right after the buffer it guards, so it runs before that buffer is destroyed.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& t) : text_(&t) {}
  explicit WipeOnExit(Bytes& b) : bytes_(&b) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_ != nullptr) SecureZero(*text_);
    if (bytes_ != nullptr) SecureZero(*bytes_);
  }

 private:
  std::string* text_ = nullptr;
  Bytes* bytes_ = nullptr;
};

// A JSON text value (quoted and escaped) for the record's plain members.
std::string Quoted(std::string_view s) { return nlohmann::json(s).dump(); }

Status WriteData(const fs::path& file, std::string_view data) {
  return utils::WriteFile(file, data, 0600);
}

Status WriteData(const fs::path& file, std::span<const std::uint8_t> data) {
  return WriteData(file, AsText(data));
}

// Creates the service account with `password`, or gives an existing one that password and
// enables it; then makes sure it has a file-encryption certificate in "TrustedPeople".
Status SetUpServiceAccount(std::string_view password) {
  auto& accounts = platform::LocalAccounts();
  auto existing = accounts.GetUser(kServiceAccountName);
  if (existing) {
    if (auto st = accounts.SetPassword(kServiceAccountName, password); !st) return st;
    std::uint32_t flags = existing->flags & ~platform::kUfAccountDisable;
    if (auto st = accounts.SetUserFlags(kServiceAccountName, flags); !st) return st;
  } else if (existing.error().HasCode(platform::kErrorUserNotFound)) {
    platform::NewUser u;
    u.name = std::string(kServiceAccountName);
    u.full_name = "Velmora Q7 Identity Agent service account";
    u.flags = platform::kUfScript | platform::kUfNormalAccount | platform::kUfDontExpirePasswd |
              platform::kUfPasswdCantChange;
    if (auto st = accounts.AddUser(u, password); !st) return st;
  } else {
    return existing.error();
  }
  auto hashes = db::LookupUserFileEncryptHash(kServiceAccountName);
  if (!hashes) return hashes.error();
  if (hashes->empty()) {
    auto der = platform::CreateFileEncryptionCertificate(kServiceAccountName);
    if (!der) return der.error();
    auto added = platform::AddCertificateToStore(platform::kStoreTrustedPeople, *der);
    if (!added) return added.error();
  }
  return {};
}

}  // namespace

Result<std::string> Run(const Options& o) {
  auto folder = utils::GetDataFolder();
  if (!folder) return folder.error();
  if (utils::IsFileExist(*folder / "config_version") && !o.force) {
    return Errorf("{} already holds an installation (use --force to replace its keys)",
                  folder->string());
  }
  std::error_code ec;
  for (const char* sub : {"", "log", "data", "installers"}) {
    fs::create_directories(*folder / sub, ec);
    if (ec) return Errorf("create {}: {}", (*folder / sub).string(), ec.message());
  }
  fs::permissions(*folder, static_cast<fs::perms>(0755), ec);
  fs::permissions(*folder / "data", fs::perms::owner_all, ec);
  if (o.file_protection == "system") {
    if (auto st = platform::SetFolderEncrypted(*folder / "data", true); !st) return st.error();
  }

  // Settings and status.
  if (auto st = utils::SetConfig("tenant", o.tenant); !st) return st.error();
  if (auto st = utils::SetConfig("domain", o.domain); !st) return st.error();
  if (o.config_version >= 4) {
    if (auto st = utils::SetConfig(db::kFileProtectionKey, o.file_protection); !st)
      return st.error();
  }
  if (auto st = utils::SetDeviceStatus(utils::kStatusNewlyInstalled); !st) return st.error();

  // The device identifier the agent will connect with, and for old layouts the signature file
  // the 4→5 migration reads.
  device_uuid::Collected collected = device_uuid::CollectDeviceSignature(1);
  const std::string device_id = collected.signature.BiosUuid;
  if (device_id.empty()) {
    return Errorf("cannot identify this device ({})", collected.status
                                                          ? std::string("no firmware UUID")
                                                          : collected.status.error().Message());
  }
  // The agent compares this signature at every start and cannot start without it.
  {
    device_uuid::DeviceSignature sig = collected.signature;
    sig.Version = o.config_version < 5 ? 0 : 1;
    if (auto st = device_uuid::SaveToFile(*folder / "device_signature", sig); !st)
      return st.error();
  }

  // key2 and the sealed private key.
  system::Manager machine;
  crypto::Key2Manager key2mgr(machine, *folder / "private.key", *folder / "k2");
  if (o.config_version >= 6) {
    crypto::Key2Info info;
    info.Version = 2;
    info.Salt.resize(32);
    if (auto st = crypto::RandomBytes(info.Salt); !st) return st.error();
    if (auto st = info.SaveToFile(*folder / "k2"); !st) return st.error();
    if (auto st = key2mgr.LoadFromFile(); !st) return st.error();
  }
  // Below version 6 no "k2" record exists yet: the version-1 rule gives key2, which old
  // layouts kept raw in "key2" (before 3) or "k2" (3 to 5).
  auto key2 = key2mgr.GetKey2();
  if (!key2) return key2.error();
  WipeOnExit wipe_key2(*key2);
  auto private_key = sign::crypto::GenerateRsaKey(2048);
  if (!private_key) return private_key.error();
  WipeOnExit wipe_private_key(*private_key);
  auto public_key = sign::crypto::PublicKeyOf(*private_key);
  if (!public_key) return public_key.error();
  if (o.config_version >= 3) {
    if (o.config_version < 6) {
      if (auto st = WriteData(*folder / "k2", *key2); !st) return st.error();
    }
    if (auto st = key2mgr.SetPrivateKey(*private_key); !st) return st.error();
  } else {
    if (auto st = WriteData(*folder / "key2", *key2); !st) return st.error();
    if (auto st = WriteData(*folder / "private.key", *private_key); !st) return st.error();
  }
  SecureZero(*private_key);

  // The master key, and the r key sealed under it in the random database.
  Bytes master(32);
  WipeOnExit wipe_master(master);
  if (auto st = crypto::RandomBytes(master); !st) return st.error();
  Bytes r(o.r_key_bytes);
  WipeOnExit wipe_r(r);
  if (auto st = crypto::RandomBytes(r); !st) return st.error();
  auto sealed_r = crypto::Encrypt(r, master);
  if (!sealed_r) return sealed_r.error();
  crypto::Protector rkey;
  if (auto st = rkey.Set(r); !st) return st.error();  // zeroes `r`
  {
    db::randomDb random;
    if (auto st = random.InitWithPath((*folder / "random.db").string()); !st) return st.error();
    if (auto st = random.PutRandomKey("master", *sealed_r, db::EncType::kMaster, "AES-GCM"); !st) {
      return st.error();
    }
  }
  if (auto st = utils::WriteFile(*folder / "randomdb_version", "2", 0600); !st) return st.error();

  // The service account, whose password is derived from the r key.
  auto b64 = rkey.NewRandomKeyString();
  if (!b64) return b64.error();
  Status account = SetUpServiceAccount(b64->substr(0, kPasswordLength));  // a view, not a copy
  rkey.DestroyRandomKeyString();
  if (!account) return Wrapf(account.error(), "service account: {}", account.error());

  auto meta = crypto::Encrypt(master, *key2);
  if (!meta) return meta.error();
  // Written by hand into one block of its final size: a JSON tree and a growing text would
  // each free copies of the keys unwiped. Base64 needs no escaping.
  std::string key2_text = Base64Encode(*key2);
  WipeOnExit wipe_key2_text(key2_text);
  std::string master_text = Base64Encode(master);
  WipeOnExit wipe_master_text(master_text);
  const std::string plain[] = {Quoted(device_id), Quoted(o.tenant), Quoted(*public_key),
                               Base64Encode(*meta)};
  std::string text;
  WipeOnExit wipe_text(text);
  text.reserve(160 + key2_text.size() + master_text.size() + plain[0].size() + plain[1].size() +
               plain[2].size() + plain[3].size());
  text += "{\n  \"deviceId\": ";
  text += plain[0];
  text += ",\n  \"tenant\": ";
  text += plain[1];
  text += ",\n  \"publicKey\": ";
  text += plain[2];
  text += ",\n  \"key2\": \"";
  text += key2_text;
  text += "\",\n  \"masterKey\": \"";
  text += master_text;
  text += "\",\n  \"deviceMetaKey\": \"";
  text += plain[3];
  text += "\"\n}\n";
  if (Status wrote = platform::WriteFileAtomic(o.enrolment_out, text, 0600); !wrote)
    return wrote.error();

  if (auto st =
          utils::WriteFile(*folder / "config_version", std::to_string(o.config_version), 0600);
      !st) {
    return st.error();
  }
  return device_id;
}

}  // namespace q7::install
