/*
 * Builds a signature of the machine from its BIOS UUID, the serial number of its system disk and
 * its network addresses, stores it as JSON and judges whether two signatures differ too much.
 * CollectDeviceSignature gathers the parts in that order and stops at the first failure.
 * SaveToFile and LoadFromFile pass through ToJson and FromJson, and CompareSignature brings both
 * sides into the stored form before scoring them.
 */
#include "lib/device_uuid/device_uuid.h"

#include <simdjson.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lib/base/bytes.h"
#include "lib/base/utf8.h"
#include "lib/logger/logger.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/machine.h"

namespace q7::device_uuid {
namespace {

logger::Logger& Log() { return logger::Component<"lib_device_uuid">(); }

// The prefix keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

Result<std::vector<std::string>> ReadStringList(simdjson::ondemand::value v) {
  std::vector<std::string> out;
  bool is_null = false;
  // Null has to be tried before the array, since ToJson writes an empty list as null.
  if (v.is_null().get(is_null) == simdjson::SUCCESS && is_null) return out;
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr); e)
    return Errorf("expected a list ({})", simdjson::error_message(e));
  for (auto item : arr) {
    std::string_view s;
    if (auto e = item.get_string().get(s); e)
      return Errorf("expected a text ({})", simdjson::error_message(e));
    // Copies the text, because the view points into the parser's buffer.
    out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> StoredList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(ReplaceInvalidUtf8(s));
  return out;
}

// Go's %v of a list of texts: [a b c].
std::string PlainList(const std::vector<std::string>& list) {
  // An empty list gives "[]", and an entry with a space cannot be told from two entries, so this
  // form suits logs and not parsing.
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

}  // namespace

// Shared by ToJson and CompareSignature, so what is written and what is compared follow the same
// replacement rule.
DeviceSignature StoredForm(const DeviceSignature& sig) {
  return DeviceSignature{sig.Version, ReplaceInvalidUtf8(sig.BiosUuid), StoredList(sig.DiskUuids),
                         StoredList(sig.MacAddrs)};
}

std::string ToText(const DeviceSignature& sig) {
  return fmt::format("{{{} {} {} {}}}", sig.Version, sig.BiosUuid, PlainList(sig.DiskUuids),
                     PlainList(sig.MacAddrs));
}

std::string ToJson(const DeviceSignature& sig) {
  const DeviceSignature s = StoredForm(sig);
  // The ordered type keeps the keys in the order they are added here, so equal signatures give
  // identical text.
  nlohmann::ordered_json j;
  j["version"] = s.Version;
  j["bios_uuid"] = s.BiosUuid;
  j["disk_uuids"] =
      s.DiskUuids.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.DiskUuids);
  j["mac_addrs"] =
      s.MacAddrs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.MacAddrs);
  // The text is valid UTF-8 by now; the lenient handler only makes sure nothing can throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<DeviceSignature> FromJson(std::string_view text) {
  simdjson::ondemand::parser parser;
  // The parser needs readable padding after the text, hence this copy. It and the parser must
  // outlive every value read below.
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc); e)
    return Errorf("invalid signature JSON ({})", simdjson::error_message(e));
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj); e)
    return Errorf("invalid signature JSON ({})", simdjson::error_message(e));
  DeviceSignature sig;
  // Keys may come in any order. Unknown ones are skipped, a missing one leaves its field at the
  // default, and a repeated one overwrites the earlier value.
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e)
      return Errorf("invalid signature JSON ({})", simdjson::error_message(e));
    simdjson::ondemand::value v;
    if (auto e = field.value().get(v); e)
      return Errorf("invalid signature JSON ({})", simdjson::error_message(e));
    if (key == "version") {
      int64_t n = 0;
      // The range test comes before the narrowing cast: 2147483648 is refused instead of turning
      // negative.
      if (auto e = v.get_int64().get(n); e || n < INT32_MIN || n > INT32_MAX) {
        return Error("invalid signature JSON (\"version\" is not an integer)");
      }
      sig.Version = static_cast<int>(n);
    } else if (key == "bios_uuid") {
      std::string_view s;
      if (auto e = v.get_string().get(s); e)
        return Error("invalid signature JSON (\"bios_uuid\" is not a text)");
      sig.BiosUuid = s;
    } else if (key == "disk_uuids" || key == "mac_addrs") {
      auto list = ReadStringList(v);
      if (!list)
        return Wrapf(list.error(), "invalid signature JSON (\"{}\": {})", key, list.error());
      (key == "disk_uuids" ? sig.DiskUuids : sig.MacAddrs) = std::move(*list);
    }
  }
  // Trailing content after the object is malformed too.
  if (const char* rest = nullptr; doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Error("invalid signature JSON (trailing content)");
  }
  return sig;
}

// FNV-1 over 128 bits: multiply first, then XOR, with overflow wrapping modulo 2^128. Swapping the
// two steps would give FNV-1a and different identifiers for the same machine.
std::array<std::uint8_t, 16> Fnv1_128(std::string_view data) {
  const u128 offset = (u128{0x6c62272e07bb0142ULL} << 64) | u128{0x62b821756295c58dULL};
  const u128 prime = (u128{1} << 88) | u128{0x13b};
  u128 h = offset;
  // Reading bytes as unsigned matters: a negative char would be sign-extended and flip the upper
  // bits of h.
  for (unsigned char c : data) {
    h *= prime;
    h ^= c;
  }
  std::array<std::uint8_t, 16> out{};
  // Writes the lowest byte last, so the result is big-endian; empty input yields the offset
  // itself, starting with 0x6c.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h);
    h >>= 8;
  }
  return out;
}

// Without a prefix the UUID passes through unchanged. With prefix "a" and UUID "b" the text "a--b"
// is hashed and formatted as a UUID, so changing the prefix, separator or hash changes the
// machine's signature.
Result<std::string> mergeWithCustomPrefix(std::string_view uuid) {
  const std::string prefix = utils::GetCustomBiosUUIDPrefix();
  if (prefix.empty()) return std::string(uuid);
  const auto d = Fnv1_128(prefix + "--" + std::string(uuid));
  return FormatUuid(d);
}

Result<std::string> GetBiosUuid() {
  auto rows = platform::WmiQuery(
      "SELECT Caption, Description, IdentifyingNumber, Name, SKUNumber, Vendor, Version, UUID "
      "FROM Win32_ComputerSystemProduct");
  if (!rows) return rows.error();
  if (rows->empty()) return Error("Wmi query Win32_ComputerSystemProduct return empty array");
  auto it = rows->front().find("UUID");
  // Only the first row counts. A row without the property gives an empty text rather than an
  // error, and lower case keeps a difference in letter case from mattering.
  return AsciiLower(it == rows->front().end() ? std::string() : it->second);
}

Result<std::vector<platform::DiskExtent>> GetVolumeDiskExtents(std::string_view device_path) {
  return platform::GetVolumeDiskExtents(device_path);
}

Result<std::string> GetSystemVolumeDiskUuid() {
  // The system folder stands in for %SYSTEMROOT%; its volume part is the drive ("C:").
  auto root = platform::SystemWindowsDirectory();
  if (!root) return root.error();
  // "C:\Windows" gives "C:"; a path without a colon in second place gives an empty volume.
  const std::string volume =
      root->size() >= 2 && (*root)[1] == ':' ? root->substr(0, 2) : std::string();
  auto extents = GetVolumeDiskExtents("\\\\?\\" + volume);
  if (!extents) return extents.error();
  if (extents->empty()) return Errorf("system volume '{}' has no disk extents", volume);
  auto disks = platform::WmiQuery(
      "SELECT Caption, DeviceID, Model, Partitions, Size, SerialNumber FROM Win32_DiskDrive");
  if (!disks) return disks.error();
  // Links the two sources: disk number 0 becomes \\.\PHYSICALDRIVE0, which must equal a DeviceID
  // exactly. A volume spanning several disks is represented by its first extent.
  const std::string name = fmt::format("\\\\.\\PHYSICALDRIVE{}", extents->front().disk_number);
  for (const auto& d : *disks) {
    auto id = d.find("DeviceID");
    if (id == d.end() || id->second != name) continue;
    auto sn = d.find("SerialNumber");
    // A disk that is found but reports no serial number gives an empty text; only a disk that is
    // not found is an error.
    return sn == d.end() ? std::string() : sn->second;
  }
  return Errorf("Cannot find disk {}", name);
}

Result<std::vector<std::string>> GetDiskUuids() {
  auto sn = GetSystemVolumeDiskUuid();
  if (!sn) return sn.error();
  // The signature has room for several disks, but this list holds just the system disk.
  return std::vector<std::string>{*sn};
}

Result<std::vector<std::string>> GetMacAddrs() {
  auto nics = platform::NetInterfaces();
  if (!nics) return nics.error();
  std::vector<std::string> out;
  for (const auto& ni : *nics) {
    // Interfaces without a hardware address would add empty texts that match each other on
    // unrelated machines.
    if (ni.hardware_addr.empty()) continue;
    std::string text;
    for (std::size_t i = 0; i < ni.hardware_addr.size(); ++i) {
      if (i) text += ':';
      // Two digits per byte keep the form fixed: bytes 0, 26 and 43 give "00:1a:2b".
      text += fmt::format("{:02x}", ni.hardware_addr[i]);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Returns whatever was gathered together with the status, so a failed disk query still delivers
// the BIOS UUID with both lists empty. Callers must look at the status before relying on the
// signature.
Collected CollectDeviceSignature(int version) {
  Collected c{DeviceSignature{version, {}, {}, {}}, {}};
  auto bios = GetBiosUuid();
  if (!bios) {
    c.status = bios.error();
    return c;
  }
  auto merged = mergeWithCustomPrefix(*bios);
  if (!merged) {
    c.status = merged.error();
    return c;
  }
  c.signature.BiosUuid = *merged;
  auto disks = GetDiskUuids();
  if (!disks) {
    c.status = disks.error();
    return c;
  }
  c.signature.DiskUuids = *disks;
  auto macs = GetMacAddrs();
  if (macs) c.signature.MacAddrs = *macs;
  else c.status = macs.error();
  return c;
}

std::vector<std::string> intersection(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out;
  // Keeps the order of the first list, and repeats in it stay. CompareSignature only asks whether
  // the result is empty.
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig) {
  // Both sides in their stored form: the old one was read back from the file, so a fresh value
  // with odd bytes must be compared as the file would hold it, or the same machine would
  // count as changed at every start.
  const DeviceSignature a = StoredForm(old_sig);
  const DeviceSignature b = StoredForm(new_sig);
  // The BIOS UUID weighs as much as both lists together, and one shared entry is enough for a list
  // to count. Two empty lists share nothing and earn no points.
  int score = a.BiosUuid == b.BiosUuid ? 50 : 0;
  if (!intersection(a.MacAddrs, b.MacAddrs).empty()) score += 25;
  if (!intersection(a.DiskUuids, b.DiskUuids).empty()) score += 25;
  LOG_INFO(Log(), "Compare Signature:");
  LOG_INFO(Log(), "old: {}", ToText(a));
  LOG_INFO(Log(), "new: {}", ToText(b));
  // True means changed. With the same BIOS and a shared address but a new disk the score is 75, so
  // false; with only the BIOS equal it is 50, so true. A different BIOS UUID cannot exceed 50 and
  // therefore always gives true.
  return score <= 50;
}

Status SaveToFile(const std::filesystem::path& path, const DeviceSignature& sig) {
  // The mode lets only the file's owner read and write it.
  return utils::WriteFile(path, ToJson(sig), 0600);
}

// An unreadable file and malformed JSON both come back as errors, so a caller never gets a
// half-filled signature.
Result<DeviceSignature> LoadFromFile(const std::filesystem::path& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return text.error();
  return FromJson(*text);
}

}  // namespace q7::device_uuid
