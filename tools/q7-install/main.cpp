// q7-install: lays out a fresh data folder for the agent in the host root (Q7_HOST_ROOT):
// settings, device status, the device's RSA key sealed under key2, the random database with the
// r key sealed under a new master key, the service account with its file-encryption
// certificate, and the enrolment record the directory simulator imports. With
// --config-version below 6 it writes the older layout that the agent's migrations start from.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/protector.h"
#include "lib/db/efs.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"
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

namespace fs = std::filesystem;

struct Options {
  std::string tenant;
  std::string domain;
  int config_version = 6;
  std::string file_protection = "agent";
  std::size_t r_key_bytes = 96;
  std::string enrolment_out;
  bool force = false;
};

// The service account's password is this many characters of the r key's Base64 text, so the
// r key needs at least 94 bytes.
constexpr std::size_t kPasswordLength = 127;
constexpr std::size_t kMinRKeyBytes = 94;

std::span<std::uint8_t> AsBytes(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

Status WriteData(const fs::path& file, std::string_view data) {
  return utils::WriteFile(file, data, 0600);
}

Status WriteData(const fs::path& file, std::span<const std::uint8_t> data) {
  return WriteData(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Creates the service account with `password`, or gives an existing one that password and
// enables it; then makes sure it has a file-encryption certificate in "TrustedPeople".
Status SetUpServiceAccount(std::string_view password) {
  auto& accounts = platform::LocalAccounts();
  auto existing = accounts.GetUser(db::kServiceAccount);
  if (existing) {
    if (auto st = accounts.SetPassword(db::kServiceAccount, password); !st) return st;
    std::uint32_t flags = existing->flags & ~platform::kUfAccountDisable;
    if (auto st = accounts.SetUserFlags(db::kServiceAccount, flags); !st) return st;
  } else if (existing.error().HasCode(platform::kNerrUserNotFound)) {
    platform::NewUser u;
    u.name = std::string(db::kServiceAccount);
    u.full_name = "Velmora Q7 Identity Agent service account";
    u.flags = platform::kUfScript | platform::kUfNormalAccount | platform::kUfDontExpirePasswd |
              platform::kUfPasswdCantChange;
    if (auto st = accounts.AddUser(u, password); !st) return st;
  } else {
    return existing.error();
  }
  auto hashes = db::LookupUserFileEncryptHash(db::kServiceAccount);
  if (!hashes) return hashes.error();
  if (hashes->empty()) {
    auto der = platform::CreateFileEncryptionCertificate(db::kServiceAccount);
    if (!der) return der.error();
    auto added = platform::AddCertificateToStore(platform::kStoreTrustedPeople, *der);
    if (!added) return added.error();
  }
  return {};
}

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
    if (auto st = utils::SetConfig(db::kFileProtectionKey, o.file_protection); !st) return st.error();
  }
  if (auto st = utils::SetDeviceStatus(utils::kStatusNewlyInstalled); !st) return st.error();

  // The device identifier the agent will connect with, and for old layouts the signature file
  // the 4→5 migration reads.
  device_uuid::Collected collected = device_uuid::CollectDeviceSignature(1);
  const std::string device_id = collected.signature.BiosUuid;
  if (device_id.empty()) {
    return Errorf("cannot identify this device ({})",
                  collected.status ? std::string("no firmware UUID") : collected.status.error().Message());
  }
  // The agent compares this signature at every start and cannot start without it.
  {
    device_uuid::DeviceSignature sig = collected.signature;
    sig.Version = o.config_version < 5 ? 0 : 1;
    if (auto st = device_uuid::SaveToFile(*folder / "device_signature", sig); !st) return st.error();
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
  auto private_key = sign::crypto::GenerateRsaKey(2048);
  if (!private_key) return private_key.error();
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
  crypto::Wipe(AsBytes(*private_key));

  // The master key, and the r key sealed under it in the random database.
  crypto::Bytes master(32);
  if (auto st = crypto::RandomBytes(master); !st) return st.error();
  crypto::Bytes r(o.r_key_bytes);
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
  Status account = SetUpServiceAccount(b64->substr(0, kPasswordLength));
  (void)rkey.DestroyRandomKeyString();
  if (!account) return Wrapf(account.error(), "service account: {}", account.error());

  auto meta = crypto::Encrypt(master, *key2);
  if (!meta) return meta.error();
  nlohmann::ordered_json record{
      {"deviceId", device_id},
      {"tenant", o.tenant},
      {"publicKey", *public_key},
      {"key2", sign::crypto::Base64Encode(*key2)},
      {"masterKey", sign::crypto::Base64Encode(master)},
      {"deviceMetaKey", sign::crypto::Base64Encode(*meta)},
  };
  std::string text = record.dump(2) + "\n";
  crypto::Wipe(master);
  crypto::Wipe(*key2);
  Status wrote = platform::WriteFileAtomic(o.enrolment_out, text, 0600);
  crypto::Wipe(AsBytes(text));
  if (!wrote) return wrote.error();

  if (auto st = utils::WriteFile(*folder / "config_version", std::to_string(o.config_version), 0600); !st) {
    return st.error();
  }
  return device_id;
}

}  // namespace
}  // namespace q7::install

int main(int argc, char** argv) {
  q7::install::Options o;
  CLI::App app{"Lays out the agent's data folder in the host root (Q7_HOST_ROOT) and writes the "
               "enrolment record for the directory simulator."};
  app.add_option("--tenant", o.tenant, "tenant identifier (setting \"tenant\")")->required();
  app.add_option("--domain", o.domain, "server host (setting \"domain\")")->required();
  app.add_option("--enrolment-out", o.enrolment_out,
                 "file for the enrolment record (written 0600; it carries key material)")
      ->required();
  app.add_option("--config-version", o.config_version, "layout version to write (1-6)")
      ->check(CLI::Range(1, 6));
  app.add_option("--file-protection", o.file_protection, "verifier store protection")
      ->check(CLI::IsMember({"agent", "system"}));
  app.add_option("--r-key-bytes", o.r_key_bytes, "length of the r key (94-256 bytes)")
      ->check(CLI::Range(q7::install::kMinRKeyBytes, std::size_t{256}));
  app.add_flag("--force", o.force, "replace an existing installation's keys");
  CLI11_PARSE(app, argc, argv);

  auto device = q7::install::Run(o);
  if (!device) {
    std::fprintf(stderr, "q7-install: %s\n", device.error().Message().c_str());
    return 1;
  }
  auto folder = q7::utils::GetDataFolder();
  std::printf("installed %s (config version %d, %s protection), device %s; enrolment record in %s\n",
              folder ? folder->c_str() : "?", o.config_version, o.file_protection.c_str(),
              device->c_str(), o.enrolment_out.c_str());
  return 0;
}
