// The simulator's directory: tenants, enrolled devices and users, kept in "state.json" inside
// the state folder (rewritten atomically on every change), and the messages agents sent,
// kept in memory and appended to "received.jsonl". Guarded by one mutex; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/protocol/protocol.h"

namespace q7::dirsim {

struct Tenant {
  std::string id;
  std::string publicKey;     // answer of "tenantPublicKey"
  std::string rsaPublicKey;  // "tenantRSAPublicKey" of a "userVerifyOTP" answer
  std::int64_t minPasswordLen = 0;
  std::int64_t passwordPolicy = 0;
};

struct Device {
  std::string id;
  std::string tenant;
  std::string publicKey;  // Base64 PKCS#1 DER
  std::string status = "staged";
  std::string metaKey;  // answer of "deviceMetaKey", opaque here
};

struct User {
  std::string tenant;
  protocol::UserInfo info;
  bool forbidden = false;  // exists, but may not use devices
  std::string otp;         // the code "userVerifyOTP" accepts
};

struct Received {
  std::uint64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string device;
  std::string channel;
  std::string data;  // raw JSON
};

class State {
 public:
  explicit State(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Reads state.json when present.
  Status Load();

  Status PutTenant(const Tenant& t);
  Status PutDevice(const Device& d);
  Status SetDeviceStatus(const std::string& id, const std::string& status);
  Status PutUser(const User& u);

  std::optional<Tenant> GetTenant(const std::string& id) const;
  std::optional<Device> GetDevice(const std::string& id) const;
  // By directory identifier, or by name without regard to letter case.
  std::optional<User> FindUser(const std::string& tenant, const std::string& key,
                               bool by_name) const;
  std::optional<User> FindUserById(const std::string& id) const;

  void Record(const std::string& device, const std::string& channel, const std::string& data);
  std::vector<Received> Messages(const std::string& device, const std::string& channel) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Status SaveLocked() Q7_REQUIRES(m_);

  const std::filesystem::path dir_;
  mutable Mutex m_;
  std::map<std::string, Tenant> tenants_ Q7_GUARDED_BY(m_);
  std::map<std::string, Device> devices_ Q7_GUARDED_BY(m_);
  std::map<std::string, User> users_ Q7_GUARDED_BY(m_);  // by user id
  std::vector<Received> received_ Q7_GUARDED_BY(m_);
  std::uint64_t seq_ Q7_GUARDED_BY(m_) = 0;
};

}  // namespace q7::dirsim
