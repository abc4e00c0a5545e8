// The device-bound key, key2: derived from the system volume's identity (version 1: MD5,
// 16 bytes; version 2: SHA-256 with a random salt, 32 bytes) or taken as stored in the key
// file "k2". It seals the device's private signing key ("private.key") and is the key the
// server delivers the master key under. Key2Manager::Init runs once at start before other
// threads use key2; afterwards the manager is only read, from any thread. The stored salt and
// body live in Protectors; every returned key2 copy is the caller's to wipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/protector.h"
#include "lib/system/system.h"

namespace q7::crypto {

// Derivation texts shared by every component that derives key2 (agent, installer, tools).
inline constexpr std::string_view kKey2ProductPrefix = "Velmora-Q7IdentityAgent-";
inline constexpr std::string_view kKey2NumberSuffix = "-20201015";

// The key file "k2": {"version", "s" (Base64, left out when empty), "b" (Base64, left out
// when empty)}.
struct Key2Info {
  int Version = 0;
  Bytes Salt;  // random bytes of the version-2 rule
  Bytes Body;  // a stored key2; when present no derivation runs

  Key2Info() = default;
  Key2Info(const Key2Info&) = default;
  Key2Info& operator=(const Key2Info&) = default;
  ~Key2Info();  // wipes salt and body

  std::string ToJson() const;
  static Result<Key2Info> FromJson(std::string_view text);
  Status LoadFromFile(const std::filesystem::path& path);
  // Written 0600 and flushed to disk.
  Status SaveToFile(const std::filesystem::path& path) const;
};

class Key2Manager {
 public:
  // Paths of "private.key" and "k2" resolved through the data folder (empty when it cannot be
  // found). `systemMgr` must outlive the manager.
  explicit Key2Manager(const system::ISystemUuid& systemMgr);
  Key2Manager(const system::ISystemUuid& systemMgr, std::filesystem::path privateKeyPath,
              std::filesystem::path key2Path);
  Key2Manager(const Key2Manager&) = delete;
  Key2Manager& operator=(const Key2Manager&) = delete;

  // Loads "k2" when it exists (its read or decode failure is the only error); otherwise
  // starts a version-2 key with a fresh salt, or, without hardware identifiers or randomness,
  // a random stored body. Nothing is written.
  Status Init();
  Status LoadFromFile();
  // The stored body, else the version-2 rule for versions above 1, else the version-1 rule.
  // Error: "GetSystemVolumeUuid failed, ..." when the system volume cannot be identified.
  Result<Bytes> GetKey2() const;
  // Seals `text` under key2 into "private.key" (0600, flushed).
  Status SetPrivateKey(std::string_view text) const;
  // Opens "private.key"; the caller wipes the returned text after use.
  Result<std::string> GetPrivateKey() const;

  int Version() const { return version_; }
  const std::filesystem::path& PrivateKeyPath() const { return privateKeyPath_; }
  const std::filesystem::path& Key2Path() const { return key2Path_; }

 private:
  void Adopt(Key2Info& info);  // moves salt and body into Protectors, wiping `info`
  Result<Bytes> Derive(bool v2) const;

  // Constant after construction.
  const system::ISystemUuid& systemMgr_;
  const std::filesystem::path privateKeyPath_;
  const std::filesystem::path key2Path_;
  // Written by Init/LoadFromFile before other threads use the manager; read-only afterwards.
  int version_ = 0;
  Protector salt_;
  Protector body_;
  bool salt_lost_ = false;  // set when a stored salt or body could not be kept in a page
  bool body_lost_ = false;
};

// The process's manager (system manager of the machine, paths of the data folder), made on
// first use. The package-level operations act on it.
Key2Manager& DefaultKey2Manager();
Status Init();
Result<Bytes> GetKey2();
Result<std::string> GetPrivateKey();
Status SetPrivateKey(std::string_view text);

}  // namespace q7::crypto
