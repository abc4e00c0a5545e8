/*
 * Answers questions about the machine by calling the platform layer and turning its raw replies
 * into plain structs and strings. StorageInfo and GetSystemVolumeUuid share one path:
 * getSystemDrive gives the drive prefix, enumVolume walks the volumes, and a callback picks the
 * first usable one whose mount point starts with that prefix. The callbacks return true to go on
 * and false to stop, and pass their result out through a captured local. Some failures are logged
 * and replaced by empty values while others are returned, so check which applies before changing a
 * method.
 */
#include <bit>
#include <chrono>
#include <functional>

#include "lib/logger/logger.h"
#include "lib/system/smbios.h"
#include "lib/system/system.h"
#include "platform/facts.h"

namespace q7::system {
namespace {

logger::Logger& Log() { return logger::Component<"lib_system">(); }

// The system drive: the first two characters of the Windows folder ("C:").
Result<std::string> getSystemDrive() {
  auto dir = platform::SystemWindowsDirectory();
  if (!dir) {
    LOG_ERROR(Log(), "GetSystemWindowsDirectory: {}", dir.error());
    return dir.error();
  }
  // A path too short to hold a drive falls back to "C:", whereas a failed call is returned as an
  // error.
  if (dir->size() < 2) {
    LOG_ERROR(Log(), "GetSystemWindowsDirectory: {}", *dir);
    return std::string("C:");
  }
  return dir->substr(0, 2);
}

// Calls `fn` with each volume name in the system's order until it returns false.
Status enumVolume(const std::function<bool(const std::string&)>& fn) {
  auto vols = platform::ListVolumes();
  if (!vols) return vols.error();
  for (const auto& v : *vols) {
    // Stopping early still counts as success, so a caller learns whether anything matched only
    // from what its callback stored.
    if (!fn(v)) break;
  }
  return {};
}

// The volume's first mount point ("" when it has none).
Result<std::string> getVolumeMountPoint(const std::string& volume) {
  auto mps = platform::GetVolumePathNames(volume);
  if (!mps) return mps.error();
  return mps->empty() ? std::string() : mps->front();
}

Result<std::vector<platform::WmiObject>> wmiQuery(std::string_view query, std::string_view ns) {
  return platform::WmiQuery(query, ns, platform::kWmiTimeout);
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t off) {
  // Little-endian: 30 00 00 00 reads as 48. Each byte is widened to 32 unsigned bits before the
  // shift, since shifting a promoted int by 24 could reach its sign bit. The caller must make sure
  // that four bytes exist at off.
  return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
         static_cast<std::uint32_t>(b[off + 2]) << 16 |
         static_cast<std::uint32_t>(b[off + 3]) << 24;
}

bool IsIPv4(const std::vector<std::uint8_t>& ip) {
  // An IPv4 address comes either as 4 bytes or as 16 bytes in the mapped form, ten zeros and FF FF
  // before the address.
  if (ip.size() == 4) return true;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

bool IsLoopback(const std::vector<std::uint8_t>& ip) {
  // Counting from the end finds the first octet in both forms, index 0 of 4 or 12 of 16. The whole
  // 127.x.x.x range counts as loopback; for IPv6 only ::1 does.
  if (IsIPv4(ip)) return ip[ip.size() - 4] == 127;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace

std::string Manager::Platform() const { return "Windows"; }

Result<std::string> Manager::Hostname() const { return platform::DnsHostName(); }

Result<cpuInfo> Manager::CpuInfo() const {
  cpuInfo info;
  if (auto name = platform::ProcessorNameString(); name) {
    info.Name = *name;
  } else {
    // A missing name is not fatal: it stays empty and the core counts are still gathered.
    LOG_WARN(Log(), "get ProcessorNameString: {}", name.error());
  }
  std::uint32_t length = 0;
  // The first call passes no buffer and is expected to fail with "insufficient buffer" while
  // setting length. Success would mean there is nothing to describe, and any other error is passed
  // on.
  auto dry = platform::GetLogicalProcessorInformationEx({}, length);
  if (dry) return Error("no cpu info");
  if (dry.error().Code() != platform::kErrorInsufficientBuffer) return dry.error();
  std::vector<std::uint8_t> buf(length);
  if (auto st = platform::GetLogicalProcessorInformationEx(buf, length); !st) return st.error();
  // The second call may change length, so the view takes the smaller of that and what was
  // allocated.
  const std::span<const std::uint8_t> all(buf.data(), std::min<std::size_t>(length, buf.size()));

  std::uint32_t physical = 0;
  std::uint32_t logical = 0;
  for (std::size_t off = 0; off + 8 <= all.size();) {
    const std::uint32_t relationship = U32(all, off);
    const std::uint32_t size = U32(all, off + 4);
    // A zero size would never move the walk forward.
    if (size == 0) return Error("zero info size");
    if (size > all.size() - off) break;  // a record running past the buffer ends the walk
    const auto rec = all.subspan(off, size);
    // Relationship 0 describes one processor core. Its group count is in bytes 30 and 31, and
    // 16-byte group entries follow from byte 32, each starting with an 8-byte mask of logical
    // processors. A record too short for an entry stops the inner loop.
    if (relationship == 0) {
      ++physical;
      const std::size_t groups =
          rec.size() >= 32 ? static_cast<std::size_t>(rec[30] | rec[31] << 8) : 0;
      for (std::size_t i = 0; i < groups && 32 + 16 * i + 8 <= rec.size(); ++i) {
        std::uint64_t mask = 0;
        // Goes from the highest byte down to build the little-endian mask. A mask of 3 has two
        // bits set, so that core adds 1 to physical and 2 to logical.
        for (int b = 7; b >= 0; --b)
          mask = mask << 8 | rec[32 + 16 * i + static_cast<std::size_t>(b)];
        logical += static_cast<std::uint32_t>(std::popcount(mask));
      }
    }
    off += size;
  }
  info.PhysicalCores = physical;
  info.LogicalCores = logical;
  return info;
}

Result<osInfo> Manager::OsInfo() const {
  auto rows =
      wmiQuery("SELECT Caption, LastBootUpTime, Version, SystemDrive FROM Win32_OperatingSystem",
               platform::kWmiDefaultNamespace);
  if (!rows) return rows.error();
  if (rows->empty()) {
    LOG_ERROR(Log(), "OsInfo: no data");
    // No row is logged as an error but returned as a success with empty texts.
    return osInfo{};
  }
  const auto& row = rows->front();
  osInfo info;
  if (auto it = row.find("Caption"); it != row.end()) info.Name = it->second;
  if (auto it = row.find("Version"); it != row.end()) info.Version = it->second;
  return info;
}

Result<std::uint64_t> Manager::Memory() const { return platform::TotalPhysicalMemory(); }

Result<std::uint64_t> Manager::Uptime() const {
  auto ticks = platform::TickCount64();
  if (!ticks) return ticks.error();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Start time is the current time minus the time since start: 1700000000500 ms less 500500 ms
  // gives 1699999500 s. It relies on the wall clock, so setting the clock shifts the answer.
  const std::int64_t boot_ms = now_ms - static_cast<std::int64_t>(*ticks);
  // Clamped before the cast, because a negative value would turn into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, boot_ms) / 1000);
}

Result<storageInfo> Manager::StorageInfo() const {
  auto drive = getSystemDrive();
  if (!drive) return drive.error();
  storageInfo info;
  auto st = enumVolume([&](const std::string& volume) {
    auto mp = getVolumeMountPoint(volume);
    if (!mp) {
      LOG_ERROR(Log(), "getVolumeMountPoint '{}'", mp.error());
      return true;
    }
    // A volume without a mount point gives "" and is passed over here too.
    if (!mp->starts_with(*drive)) return true;
    auto space = platform::GetDiskFreeSpace(*mp);
    if (!space) {
      LOG_ERROR(Log(), "GetDiskFreeSpaceEx '{}'", space.error());
      return true;
    }
    info.Total = static_cast<std::int64_t>(space->total);
    // The min keeps the unsigned subtraction from wrapping: a total of 100 with 120 free gives a
    // usage of 0.
    info.Usage =
        static_cast<std::int64_t>(space->total - std::min(space->total_free, space->total));
    return false;
  });
  if (!st) return st.error();
  return info;
}

Result<bool> Manager::IsDiskEncrypted() const {
  auto drive = getSystemDrive();
  if (!drive) return drive.error();
  auto rows = wmiQuery(
      fmt::format("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '{}'",
                  *drive),
      platform::kWmiVolumeEncryptionNamespace);
  if (!rows) {
    // A missing namespace means the feature is not installed, which is a plain "no"; other
    // failures are returned.
    if (rows.error().HasCode(platform::kErrorWmiInvalidNamespace)) return false;
    return rows.error();
  }
  if (rows->empty()) {
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  auto it = rows->front().find("ProtectionStatus");
  // The value arrives as text, and only "1" means protection is on. A missing column also gives
  // false.
  return it != rows->front().end() && it->second == "1";
}

Result<std::string> Manager::PrimaryIP() const {
  auto nics = platform::NetInterfaces();
  if (!nics) {
    Error inner = Wrapf(nics.error(), "failed to get Primary IP, {}", nics.error());
    return Wrapf(inner, "failed to get Primary IP, {}", inner);
  }
  for (const auto& ni : *nics) {
    if (!ni.up) continue;
    // One interface whose addresses cannot be read does not end the search.
    if (ni.addrs_error) {
      LOG_WARN(Log(), "unable to enum addrs of {}", ni.name);
      continue;
    }
    for (const auto& a : ni.addrs) {
      if (!IsIPv4(a.ip) || IsLoopback(a.ip)) continue;
      // The last four bytes hold the address in both the 4-byte and the 16-byte form.
      const std::size_t o = a.ip.size() - 4;
      return fmt::format("{}.{}.{}.{}", a.ip[o], a.ip[o + 1], a.ip[o + 2], a.ip[o + 3]);
    }
  }
  LOG_WARN(Log(), "no connected and valid net address");
  return std::string();
}

Result<std::string> Manager::GetSystemVolumeUuid() const {
  auto drive = getSystemDrive();
  if (!drive) return drive.error();
  std::optional<std::string> found;
  auto st = enumVolume([&](const std::string& volume) {
    auto mp = getVolumeMountPoint(volume);
    if (!mp) {
      LOG_ERROR(Log(), "getVolumeMountPoint '{}'", mp.error());
      return true;
    }
    if (!mp->starts_with(*drive)) return true;
    if (volume.size() < 49) {
      LOG_ERROR(Log(), "DeviceID length is not 49 '{}'", volume);
      return true;
    }
    found = volume.substr(11, 36);
    return false;
  });
  if (!st) return Wrapf(st.error(), "enumVolume '{}'", st.error());
  if (!found) return Errorf("cannot find system volume '{}'", *drive);
  return *found;
}

Result<HardwareIdInfo> Manager::HwIdInfo() const {
  auto raw = newSMBIOSData();
  if (!raw) return raw.error();
  const std::span<const std::uint8_t> table(raw->SMBIOSTableData);
  for (auto h = newdmiHeader(table); h; h = h->Next()) {
    // Type 1 is the system-information structure; the first one found ends the walk.
    if (h->Type != 1) continue;
    // Only fields inside the structure's formatted area (and the table) are read.
    const std::size_t formatted = std::min<std::size_t>(h->Length, h->data.size());
    HardwareIdInfo info;
    // Byte 7 is not text but the number of the serial string in the structure's string set.
    if (formatted > 7) info.SN = h->FieldString(h->data[7]);
    // The UUID fills bytes 8 to 23, so 24 bytes are needed. A shorter structure can still give a
    // serial number and leaves Uuid empty.
    if (formatted >= 24) {
      info.Uuid =
          uuid(h->data.subspan(8).first<16>(), raw->SMBIOSMajorVersion, raw->SMBIOSMinorVersion);
    }
    return info;
  }
  return HardwareIdInfo{};
}

}  // namespace q7::system
