// The device signature: the firmware's system UUID (or an identifier derived from it and the
// administrator's custom prefix), the serial number of the disk holding the system volume and
// the hardware addresses of the network interfaces. Collected fresh at every start, compared
// with the stored one to detect a moved or cloned system, then stored in "device_signature".
// Plain functions over values; safe from any thread (the file is written by start-up alone).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/facts.h"

namespace q7::device_uuid {

struct DeviceSignature {
  int Version = 0;
  std::string BiosUuid;
  std::vector<std::string> DiskUuids;
  std::vector<std::string> MacAddrs;

  bool operator==(const DeviceSignature&) const = default;
};

// The signature as the file holds it: texts read raw from the system that are not UTF-8 have
// each ill-formed sequence replaced by U+FFFD, so writing never fails and reading back gives
// the same values. Well-formed text is unchanged.
DeviceSignature StoredForm(const DeviceSignature& sig);
// {"version","bios_uuid","disk_uuids","mac_addrs"} in that order, of the stored form; an empty
// list is null. Never fails.
std::string ToJson(const DeviceSignature& sig);
// The plain text form of the log: {1 uuid [disk] [mac mac]}.
std::string ToText(const DeviceSignature& sig);
// Null lists read back as empty lists; absent keys keep their zero values.
Result<DeviceSignature> FromJson(std::string_view text);

// A collection: what was gathered (possibly partial) and whether every step succeeded.
struct Collected {
  DeviceSignature signature;
  Status status;
};
// The fresh signature carrying `version`. On failure the signature holds what was collected
// before the failing step.
Collected CollectDeviceSignature(int version);

// The first Win32_ComputerSystemProduct UUID in lower case.
Result<std::string> GetBiosUuid();
// `uuid` unchanged without a custom prefix, else the UUID text of the 128-bit FNV-1 digest of
// prefix + "--" + uuid.
Result<std::string> mergeWithCustomPrefix(std::string_view uuid);
// 128-bit FNV-1 (multiply, then xor) of `data`, big-endian.
std::array<std::uint8_t, 16> Fnv1_128(std::string_view data);

// The serial number of the physical disk holding the system volume, as WMI reports it.
Result<std::string> GetSystemVolumeDiskUuid();
Result<std::vector<std::string>> GetDiskUuids();
Result<std::vector<platform::DiskExtent>> GetVolumeDiskExtents(std::string_view device_path);
// "00:1a:2b:3c:4d:5e" for every interface that has a hardware address, in system order.
Result<std::vector<std::string>> GetMacAddrs();

// Entries of `a`, in a's order, that also occur in `b`.
std::vector<std::string> intersection(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);
// True when the device has changed: score = 50 for equal system UUIDs, +25 for a common MAC
// address, +25 for a common disk serial; changed when the score is at most 50. Both sides are
// compared, and logged, in their stored form.
bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig);

// Written with permission bits 0600 and flushed to disk.
Status SaveToFile(const std::filesystem::path& path, const DeviceSignature& sig);
Result<DeviceSignature> LoadFromFile(const std::filesystem::path& path);

}  // namespace q7::device_uuid
