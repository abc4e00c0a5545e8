// System information: processor, operating system, memory, boot time, system-volume size and
// encryption, primary IPv4 address, host name, the system volume's identifier and the
// firmware's serial number and UUID. Every answer is read fresh from the host layer; nothing
// is cached. Manager has no state: any thread may call any method, also concurrently.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/result.h"
#include "platform/facts.h"

namespace q7::system {

struct cpuInfo {
  std::string Name;
  std::uint32_t PhysicalCores = 0;
  std::uint32_t LogicalCores = 0;
};

struct osInfo {
  std::string Name;
  std::string Version;
};

struct storageInfo {
  std::int64_t Total = 0;  // bytes
  std::int64_t Usage = 0;  // bytes
};

struct HardwareIdInfo {
  std::string SN;    // the system's serial number
  std::string Uuid;  // the system's UUID
};

// What the key hierarchy needs of the machine: the system volume's identity and whether the
// firmware's hardware identifiers can be read.
class ISystemUuid {
 public:
  virtual ~ISystemUuid() = default;
  virtual Result<std::string> GetSystemVolumeUuid() const = 0;
  virtual Result<HardwareIdInfo> HwIdInfo() const = 0;
};

// The error of a WMI query that ran into its 60-second limit (compare with Is()).
inline const Error& ErrWmiTimeout() { return platform::ErrDeadlineExceeded(); }

class Manager : public ISystemUuid {
 public:
  // Always "Windows": the platform the directory knows this agent as.
  std::string Platform() const;
  Result<std::string> Hostname() const;
  // Processor name (empty when unknown) and core counts. Errors: "no cpu info",
  // "zero info size", or the topology query's failure.
  Result<cpuInfo> CpuInfo() const;
  // Caption and Version of the operating system; empty texts when WMI has no instance.
  Result<osInfo> OsInfo() const;
  // Total physical memory in bytes.
  Result<std::uint64_t> Memory() const;
  // The moment of the last system start, whole seconds since 1970-01-01 UTC.
  Result<std::uint64_t> Uptime() const;
  // Total and used bytes of the first volume whose first mount point begins with the system
  // drive; zeros when none does.
  Result<storageInfo> StorageInfo() const;
  // False without error where no volume encryption exists; ErrWmiTimeout() after 60 seconds.
  Result<bool> IsDiskEncrypted() const;
  // The first IPv4 address of an interface that is up, not loopback; "" when there is none.
  Result<std::string> PrimaryIP() const;
  // The 36-character GUID of the system volume. Errors: "enumVolume '...'",
  // "cannot find system volume '<drive>'".
  Result<std::string> GetSystemVolumeUuid() const override;
  // Serial number and UUID of the SMBIOS system-information structure; empty texts when the
  // table has none.
  Result<HardwareIdInfo> HwIdInfo() const override;
};

}  // namespace q7::system
