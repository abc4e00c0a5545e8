/*
 * Keeps three maps in memory and mirrors them to one JSON document: Load fills the maps from it,
 * and each setter changes one entry, then writes all three maps out through SaveLocked. The public
 * methods here hold the one mutex for their whole run, file I/O included, so saves and log lines
 * follow the order of the changes. Getters return copies, so a changed record counts only once it
 * is put back. Load must run before the first setter, which would otherwise replace the saved
 * document with little more than its own entry.
 */
#include "tools/q7-directory-sim/state.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/base/bytes.h"
#include "platform/shared_file.h"

namespace q7::dirsim {
namespace {

using json = nlohmann::ordered_json;

// The tenant, forbidden and otp fields sit beside the protocol's own in one flat object, so Load
// can decode the whole object as UserInfo and read these three by name.
json UserJson(const User& u) {
  auto info = protocol::Encode(u.info);
  json j = json::parse(info ? *info : "{}");
  j["tenant"] = u.tenant;
  j["forbidden"] = u.forbidden;
  j["otp"] = u.otp;
  return j;
}

}  // namespace

Status State::Load() {
  MutexLock lock(m_);
  auto text = platform::ReadSharedFile(dir_ / "state.json");
  if (!text) return text.error();
  // A successful read without content means there is no state.json yet; the maps stay as they are.
  if (!*text) return {};
  try {
    const json j = json::parse(**text);
    // Only "id" is required: at() throws without it, while value() supplies a default, so
    // {"id":"t1"} loads with empty keys and zero limits. A repeated id keeps the last entry.
    for (const auto& t : j.value("tenants", json::array())) {
      tenants_[t.at("id")] =
          Tenant{t.at("id"), t.value("publicKey", ""), t.value("rsaPublicKey", ""),
                 t.value("minPasswordLen", 0), t.value("passwordPolicy", 0)};
    }
    for (const auto& d : j.value("devices", json::array())) {
      devices_[d.at("id")] = Device{d.at("id"), d.value("tenant", ""), d.value("publicKey", ""),
                                    d.value("status", "staged"), d.value("metaKey", "")};
    }
    for (const auto& u : j.value("users", json::array())) {
      auto info = protocol::Decode<protocol::UserInfo>(u.dump());
      if (!info) return Wrapf(info.error(), "bad user in state.json: {}", info.error());
      // The key is the decoded UserID, the same one PutUser uses, so a later put replaces this
      // entry.
      users_[info->UserID] =
          User{u.value("tenant", ""), *info, u.value("forbidden", false), u.value("otp", "")};
    }
  } catch (const std::exception& e) {
    // Covers malformed JSON, a missing id and a field of the wrong type alike. Entries read before
    // the failure stay in the maps.
    return Errorf("bad state.json: {}", e.what());
  }
  return {};
}

Status State::SaveLocked() {
  json j = {{"tenants", json::array()}, {"devices", json::array()}, {"users", json::array()}};
  for (const auto& [_, t] : tenants_) {
    j["tenants"].push_back({{"id", t.id},
                            {"publicKey", t.publicKey},
                            {"rsaPublicKey", t.rsaPublicKey},
                            {"minPasswordLen", t.minPasswordLen},
                            {"passwordPolicy", t.passwordPolicy}});
  }
  for (const auto& [_, d] : devices_) {
    j["devices"].push_back({{"id", d.id},
                            {"tenant", d.tenant},
                            {"publicKey", d.publicKey},
                            {"status", d.status},
                            {"metaKey", d.metaKey}});
  }
  for (const auto& [_, u] : users_) j["users"].push_back(UserJson(u));
  // Mode 0600 limits the file to its owner, since it holds the users' otp codes as plain text.
  return platform::WriteFileAtomic(dir_ / "state.json", j.dump(2), 0600);
}

Status State::PutTenant(const Tenant& t) {
  MutexLock lock(m_);
  tenants_[t.id] = t;
  return SaveLocked();
}

Status State::PutDevice(const Device& d) {
  MutexLock lock(m_);
  devices_[d.id] = d;
  return SaveLocked();
}

Status State::SetDeviceStatus(const std::string& id, const std::string& status) {
  MutexLock lock(m_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return Errorf("unknown device {}", id);
  it->second.status = status;
  return SaveLocked();
}

Status State::PutUser(const User& u) {
  MutexLock lock(m_);
  users_[u.info.UserID] = u;
  return SaveLocked();
}

std::optional<Tenant> State::GetTenant(const std::string& id) const {
  MutexLock lock(m_);
  auto it = tenants_.find(id);
  if (it == tenants_.end()) return std::nullopt;
  return it->second;
}

std::optional<Device> State::GetDevice(const std::string& id) const {
  MutexLock lock(m_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

// Scans in user id order because the map has no index by tenant or name. An id under another
// tenant is not found, and if two names match, the lowest id wins.
std::optional<User> State::FindUser(const std::string& tenant, const std::string& key,
                                    bool by_name) const {
  MutexLock lock(m_);
  for (const auto& [id, u] : users_) {
    if (u.tenant != tenant) continue;
    if (by_name ? EqualFoldAscii(u.info.Username, key) : id == key) return u;
  }
  return std::nullopt;
}

std::optional<User> State::FindUserById(const std::string& id) const {
  MutexLock lock(m_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void State::Record(const std::string& device, const std::string& channel, const std::string& data) {
  MutexLock lock(m_);
  Received r;
  // Numbering starts at 1 in each process, because Load does not read received.jsonl back; the
  // appended file can therefore repeat numbers across runs.
  r.seq = ++seq_;
  r.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  r.device = device;
  r.channel = channel;
  r.data = data;
  // The temporary stream closes at the end of the statement, which flushes the line. The payload
  // goes in as an escaped string, so one message stays on one line.
  std::ofstream(dir_ / "received.jsonl", std::ios::app) << json{{"seq", r.seq},
                                                                {"time", r.time_ms},
                                                                {"device", device},
                                                                {"channel", channel},
                                                                {"data", data}}
                                                               .dump()
                                                        << "\n";
  received_.push_back(std::move(r));
}

std::vector<Received> State::Messages(const std::string& device, const std::string& channel) const {
  MutexLock lock(m_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    // An empty device or channel matches everything, so two empty arguments return the full list
    // in arrival order.
    if ((device.empty() || r.device == device) && (channel.empty() || r.channel == channel))
      out.push_back(r);
  }
  return out;
}

}  // namespace q7::dirsim
