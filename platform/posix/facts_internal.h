// Shared between the facts and the WMI stand-in of the POSIX host layer: fixture files and the
// machine's disks. Internal to platform/posix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/facts.h"

namespace q7::platform::posix {

// The content of <dir>/<name>, nullopt when the file does not exist.
Result<std::optional<std::string>> ReadFixture(const std::filesystem::path& dir,
                                               std::string_view name);

// The WMI answers of the real machine and of the fixture files in `dir` (nullopt: no fixture
// speaks to this class in this namespace), for Facts::WmiInstances.
Result<std::vector<WmiObject>> MachineWmiInstances(std::string_view cls, std::string_view ns);
Result<std::optional<std::vector<WmiObject>>> FixtureWmiInstances(const std::filesystem::path& dir,
                                                                  std::string_view cls,
                                                                  std::string_view ns);

// A whole file of the real machine, trailing line ends removed; nullopt when absent/unreadable.
std::optional<std::string> ReadSmallFile(const std::string& path);

struct DiskInfo {
  std::uint32_t number = 0;
  std::string sys_name;  // "vda", "nvme0n1"
  std::string serial;    // as the device reports it ("" when unknown)
  std::string model;
  std::uint64_t size = 0;
  std::uint32_t partitions = 0;
};
// The machine's physical disks, numbered in sysfs order.
std::vector<DiskInfo> RealDisks();

// /etc/machine-id (or the host name when there is none): the seed of derived identifiers.
std::string MachineIdentity();

// True when the root file system sits on an encrypted device mapping.
bool RootIsEncrypted();

// The lines of /etc/os-release as key -> unquoted value.
std::optional<std::string> OsReleaseValue(std::string_view key);

}  // namespace q7::platform::posix
