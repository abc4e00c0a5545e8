// Hardware and operating-system facts of the machine: the firmware (SMBIOS) table, WMI answers,
// processor topology, memory, boot time, volumes, disks, network interfaces and host name.
// The Facts area of a host answers them; the free functions below forward to the default
// host's. The real machine's facts are read afresh on every call; the simulated host puts its
// fixture files (under <host root>/facts/) in front of them, each file standing in for one
// fact, so tests and simulated fleets get distinct, repeatable hardware. Stateless except for
// the WMI query threads, which the process-wide query runner owns and joins; every function
// is safe from any thread.
//
// Fixture files (all optional):
//   smbios              the raw firmware table exactly as the table provider returns it: an
//                       8-byte header (calling method, major, minor, DMI revision, table length
//                       u32 little-endian) followed by the SMBIOS structures
//   cpu_name            the processor name
//   cpu_cores.json      [[{"group":0,"mask":3}], ...]: one entry per physical core, one
//                       affinity per processor group the core's threads belong to
//   memory              total physical memory in bytes (decimal)
//   boot_time           the moment of the last start, seconds since 1970 (decimal)
//   hostname            the DNS host name
//   volumes.json        [{"name":"\\\\?\\Volume{<guid>}\\", "mount_points":["C:\\"],
//                         "total":N, "free":N, "available":N,
//                         "extents":[{"disk":0,"offset":N,"length":N}]}]  (system order)
//   interfaces.json     [{"name":"eth0","index":2,"up":true,"loopback":false,
//                         "mac":"02:00:00:00:00:01","addrs":["192.0.2.2/24"],
//                         "addrs_error":"text"}]  (system order; "addrs_error" makes listing
//                         that interface's addresses fail)
//   wmi/<Class>.json    the instances of a WMI class: an array of objects whose members are the
//                       class's properties (scalars). For Win32_EncryptableVolume the file's
//                       presence also means the volume-encryption namespace exists.
//
// The real machine: the root file system is the system volume "C:" (other mounts are folders
// below it), the Windows folder is "C:\Windows", disks are numbered in their sysfs order, and a
// volume's GUID is its file-system UUID when the system publishes one, else a stable value
// derived from the machine identity and the mount point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/sys_error.h"

namespace q7::platform {

struct DiskFreeSpace;
struct DiskExtent;
struct NetInterface;
using WmiObject = std::map<std::string, std::string, std::less<>>;

class Facts {
 public:
  virtual ~Facts() = default;
  // The functions of the same names below.
  virtual Result<std::uint32_t> GetSystemFirmwareTable(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::string> ProcessorNameString() = 0;
  virtual Status GetLogicalProcessorInformationEx(std::span<std::uint8_t> buffer,
                                                  std::uint32_t& length) = 0;
  virtual Result<std::uint64_t> TotalPhysicalMemory() = 0;
  virtual Result<std::uint64_t> TickCount64() = 0;
  virtual Result<std::string> DnsHostName() = 0;
  virtual Result<std::string> SystemWindowsDirectory() = 0;
  virtual Result<std::vector<std::string>> ListVolumes() = 0;
  virtual Result<std::vector<std::string>> GetVolumePathNames(std::string_view volume_name) = 0;
  virtual Result<DiskFreeSpace> GetDiskFreeSpace(std::string_view path) = 0;
  virtual Result<std::vector<DiskExtent>> GetVolumeDiskExtents(std::string_view device_path) = 0;
  virtual Result<std::vector<NetInterface>> NetInterfaces() = 0;
  // Every instance of WMI class `cls` (as the query names it) in namespace `ns` (lower case,
  // without a leading "\\.\"). WmiQuery calls it on a query thread of its own and applies
  // the WHERE clause.
  virtual Result<std::vector<WmiObject>> WmiInstances(std::string_view cls,
                                                      std::string_view ns) = 0;
};

// ---- Firmware table ----
// Copies the raw SMBIOS buffer (header + table) into `buffer` when it is large enough and
// returns the size of the whole buffer either way (call with an empty span to learn the size).
// A machine that publishes no table answers with a header of an empty table.
Result<std::uint32_t> GetSystemFirmwareTable(std::span<std::uint8_t> buffer);

// ---- Processor ----
Result<std::string> ProcessorNameString();
// Processor-core records in the fixed binary layout: u32 relationship (0 = core) at 0, u32 record
// size at 4, u16 group count at 30, then per group a u64 mask and a u16 group number in 16
// bytes from offset 32. Sets `length` to the bytes needed; fails with code 122 when `buffer`
// is smaller than that (nothing written).
Status GetLogicalProcessorInformationEx(std::span<std::uint8_t> buffer, std::uint32_t& length);

// ---- Memory, clock, names ----
Result<std::uint64_t> TotalPhysicalMemory();
// Milliseconds since the last system start (sleep included).
Result<std::uint64_t> TickCount64();
Result<std::string> DnsHostName();
// The Windows folder of the simulated system ("C:\Windows").
Result<std::string> SystemWindowsDirectory();

// ---- Volumes and disks ----
// Volume names ("\\?\Volume{<guid>}\") in the system's order.
Result<std::vector<std::string>> ListVolumes();
// The mount points of a volume ("C:\", "C:\data\"), the drive letter first.
Result<std::vector<std::string>> GetVolumePathNames(std::string_view volume_name);
struct DiskFreeSpace {
  std::uint64_t free_to_caller = 0;
  std::uint64_t total = 0;
  std::uint64_t total_free = 0;
};
// `path` is a mount point as GetVolumePathNames gives it.
Result<DiskFreeSpace> GetDiskFreeSpace(std::string_view path);
struct DiskExtent {
  std::uint32_t disk_number = 0;
  std::int64_t starting_offset = 0;
  std::int64_t length = 0;
};
// The disk extents of a volume device ("\\?\C:" or a volume name without its final "\").
// A volume that lives on no disk (a memory or network file system) has none.
Result<std::vector<DiskExtent>> GetVolumeDiskExtents(std::string_view device_path);

// ---- Network ----
struct NetAddress {
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes
  int prefix_len = 0;
};
struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> hardware_addr;  // empty when the interface has none
  std::vector<NetAddress> addrs;
  std::optional<std::string> addrs_error;  // set when its addresses could not be listed
};
// Interfaces in the system's order (by index).
Result<std::vector<NetInterface>> NetInterfaces();

// ---- WMI ----
// One instance (WmiObject): property name -> value as text (numbers in decimal).
inline constexpr std::string_view kWmiDefaultNamespace = "root\\cimv2";
inline constexpr std::string_view kWmiVolumeEncryptionNamespace =
    "\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption";
inline constexpr std::chrono::milliseconds kWmiTimeout = std::chrono::seconds(60);

// "deadline exceeded": a WMI query that did not answer in time. Compare with Is().
const Error& ErrDeadlineExceeded();

// Runs "SELECT <props|*> FROM <Class> [WHERE <Prop> = '<text>']" in `ns` on a thread of its
// own and waits at most `timeout` for it. On time-out the query thread is asked to stop and
// finishes in the background (its answer is dropped); the runner joins it later and at exit.
Result<std::vector<WmiObject>> WmiQuery(std::string_view wql,
                                        std::string_view ns = kWmiDefaultNamespace,
                                        std::chrono::milliseconds timeout = kWmiTimeout);

// Test seam: answers queries of class `cls` with `provider` while the object lives. Its
// destructor stops and joins every query thread still running.
using WmiProvider = std::function<Result<std::vector<WmiObject>>(std::stop_token)>;
class ScopedWmiProvider {
 public:
  ScopedWmiProvider(std::string cls, WmiProvider provider);
  ~ScopedWmiProvider();
  ScopedWmiProvider(const ScopedWmiProvider&) = delete;
  ScopedWmiProvider& operator=(const ScopedWmiProvider&) = delete;

 private:
  std::string cls_;
};

}  // namespace q7::platform
