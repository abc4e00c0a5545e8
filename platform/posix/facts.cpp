// Hardware facts read from Linux (/sys, /proc, statvfs, getifaddrs), and the fixture files
// that stand in for any of them (a decorator over the machine's facts).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "platform/facts.h"
#include "platform/host.h"
#include "platform/posix/facts_internal.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace q7::platform {
namespace posix {

// Answers questions about the machine's hardware, volumes and network through two implementations
// of one interface: one reads Linux, the other looks for a file in a fixture directory and
// forwards the question when there is none. Both turn their source into the same intermediate
// records (core groups, volumes, a raw table), which shared functions then filter or encode, so
// the results have one format. Neither class stores an answer, so a later call may see a changed
// system. ReadFixture keeps an absent file (an empty optional, which means forward) apart from one
// that cannot be read (an error), and returns the bytes unchanged.
Result<std::optional<std::string>> ReadFixture(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / fs::path(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("read fixture '{}': cannot open", path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read fixture '{}': read failed", path.string());
  return std::optional<std::string>(ss.str());
}

// Returns nullopt when the file cannot be read, which callers use to try the next source; a file
// that is there but blank gives an empty string instead. Line ends are cut because sysfs values
// end in one: "8:0\n" must become "8:0" before it can be part of a path.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

namespace {

std::string Trim(std::string s) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char holds for bytes above 127.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // The reverse search stops at the last non-space character and base() points just past it, so
  // only the tail is erased. In a blank string the first erase has already left nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Matches by prefix, so "loop0" and "dm-3" are both left out of the disk list. A volume that ends
// on such a device therefore finds no disk in RealExtents.
bool VirtualDisk(const std::string& name) {
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr", "fd"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// `dev` is the "major:minor" text from sysfs, so "8:0" reads the udev record "b8:0". An empty
// result means that no serial is known.
std::string UdevSerial(const std::string& dev) {
  auto data = ReadSmallFile("/run/udev/data/b" + dev);
  if (!data) return {};
  std::istringstream in(*data);
  std::string line;
  while (std::getline(in, line)) {
    // 18 is the length of "E:ID_SERIAL_SHORT="; the two must change together.
    if (line.starts_with("E:ID_SERIAL_SHORT=")) return line.substr(18);
  }
  return {};
}

}  // namespace

// Lists the block devices that are not virtual and numbers them by their place in the sorted
// names. RealExtents calls this again and matches on sys_name, so disk numbers agree between calls
// only while the set of disks stays the same.
std::vector<DiskInfo> RealDisks() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    std::string n = e.path().filename().string();
    if (!VirtualDisk(n)) names.push_back(n);
  }
  // Directory order is unspecified, so the sort is what makes the numbering repeatable. It
  // compares text: "sda", "sdaa", "sdb" become 0, 1 and 2.
  std::sort(names.begin(), names.end());
  std::vector<DiskInfo> disks;
  for (const auto& n : names) {
    DiskInfo d;
    // Taken before the push, so the number equals the index in `disks`; skipped devices leave no
    // gap.
    d.number = static_cast<std::uint32_t>(disks.size());
    d.sys_name = n;
    const std::string base = "/sys/block/" + n;
    if (auto s = ReadSmallFile(base + "/device/serial")) d.serial = *s;
    else if (auto s2 = ReadSmallFile(base + "/serial")) d.serial = *s2;
    // The sysfs places for a serial depend on the driver, so the udev database is the last resort.
    // The serial stays empty when that has none either.
    if (d.serial.empty()) {
      if (auto dev = ReadSmallFile(base + "/dev")) d.serial = UdevSerial(*dev);
    }
    if (auto m = ReadSmallFile(base + "/device/model")) d.model = Trim(*m);
    // The kernel gives this size in 512-byte sectors whatever the disk's own sector size: 2048
    // means 1048576 bytes.
    if (auto sz = ReadSmallFile(base + "/size"))
      d.size = std::strtoull(sz->c_str(), nullptr, 10) * 512;
    for (const auto& p : fs::directory_iterator(base, ec)) {
      // Only a partition's directory holds a "partition" file, which tells it from the other
      // entries under the disk, such as "queue".
      if (fs::exists(p.path() / "partition", ec)) ++d.partitions;
    }
    disks.push_back(std::move(d));
  }
  return disks;
}

// Falls back from the machine id to the host name and then to a fixed text, so it returns some
// value in every case. VolumeGuid hashes the result, so volume names derived that way change when
// the machine id or the fallback in use changes.
std::string MachineIdentity() {
  if (auto id = ReadSmallFile("/etc/machine-id"); id && !id->empty()) return Trim(*id);
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name is cut.
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return "q7-unknown-machine";
}

// Returns the value of the first line that is exactly `key` followed by "=". The second path is
// tried only when the first cannot be read, not when it lacks the key.
std::optional<std::string> OsReleaseValue(std::string_view key) {
  auto text = ReadSmallFile("/etc/os-release");
  if (!text) text = ReadSmallFile("/usr/lib/os-release");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The size test guards the index on the next line, and the "=" test keeps "ID" from matching
    // "ID_LIKE=debian".
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      std::string v = line.substr(key.size() + 1);
      // Strips one pair of matching outer quotes: "\"12\"" gives 12. The length test keeps a lone
      // quote from counting as both ends. Backslash escapes inside the value are left as they are.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return std::nullopt;
}

// Walks from the root file system's block device down through the devices it is built on, looking
// for a dm-crypt layer. With a logical volume on an encrypted partition, the first step sees the
// volume manager's UUID and the second finds "CRYPT-". False also covers the cases where the
// device cannot be followed.
bool RootIsEncrypted() {
  struct stat st {};
  // Major number 0 marks a file system without a block device of its own, such as an overlay, so
  // there is no sysfs entry to follow.
  if (stat("/", &st) != 0 || major(st.st_dev) == 0) return false;
  std::error_code ec;
  fs::path sys =
      fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev)), ec);
  // The depth limit ends the walk after eight layers, and an error from any step ends it too.
  for (int depth = 0; !ec && depth < 8; ++depth) {
    if (auto uuid = ReadSmallFile((sys / "dm" / "uuid").string());
        uuid && uuid->starts_with("CRYPT-")) {
      return true;
    }
    fs::path slaves = sys / "slaves";
    if (!fs::exists(slaves, ec) || fs::is_empty(slaves, ec)) break;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(slaves, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the first underlying device by name is followed, so for an array of several disks the
    // answer rests on that one member. RealExtents picks its path the same way.
    sys = fs::canonical("/sys/class/block/" + names.front(), ec);
  }
  return false;
}

}  // namespace posix

using posix::ReadFixture;
using posix::ReadSmallFile;
using posix::Trim;

namespace {

Result<std::uint64_t> ParseU64Fixture(std::string_view name, const std::string& text) {
  std::string t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  // strtoull reports overflow only through errno, which it does not clear on success, hence the
  // reset before the call. `end` shows where reading stopped: "8192\n" is accepted once its tail
  // is trimmed, while "16 GB" stops at the space and is refused.
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  if (t.empty() || errno != 0 || *end != '\0' || t.front() == '-') {
    return Errorf("fixture '{}' is not a decimal number", name);
  }
  return static_cast<std::uint64_t>(v);
}

Result<json> ParseJsonFixture(std::string_view name, const std::string& text) {
  try {
    // Turns the parser's exception into an error that names the fixture, so callers of this
    // function deal only in Result.
    return json::parse(text);
  } catch (const std::exception& e) {
    return Errorf("fixture '{}' is not valid JSON: {}", name, e.what());
  }
}

// A JSON fixture: `read` builds the fact from the document; a document of the wrong shape
// reads "fixture '<name>' is malformed: ...".
template <class T, class Read>
Result<T> ReadJsonFixture(std::string_view name, const std::string& text, Read read) {
  // Syntax errors come back from ParseJsonFixture. The try block then covers `read`, whose at()
  // and get() calls throw on a missing member or a wrong type. `read` may also return an error of
  // its own, which passes through unchanged.
  auto doc = ParseJsonFixture(name, text);
  if (!doc) return doc.error();
  try {
    return read(*doc);
  } catch (const std::exception& e) {
    return Errorf("fixture '{}' is malformed: {}", name, e.what());
  }
}

// ---- SMBIOS ----

Result<std::string> RealSmbios() {
  const std::string table_path = "/sys/firmware/dmi/tables/DMI";
  std::error_code ec;
  // This header goes in front of the table, in the layout Windows returns for raw SMBIOS data:
  // byte 0 the calling method, bytes 1 to 3 the major, minor and revision numbers, bytes 4 to 7
  // the table's length. Bytes not filled in below stay zero.
  std::uint8_t header[8] = {};
  if (!fs::exists(table_path, ec)) {
    // No firmware table published (common in virtual machines and containers): an empty table.
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
  }
  std::ifstream in(table_path, std::ios::binary);
  // The table is known to exist here, so a failed open is reported as a permission error; Linux
  // normally lets only root read it.
  if (!in) return SystemError(EACCES, "open " + table_path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string table = ss.str();
  std::ifstream ep_in("/sys/firmware/dmi/tables/smbios_entry_point", std::ios::binary);
  std::ostringstream eps;
  eps << ep_in.rdbuf();
  const std::string ep = eps.str();
  // The two entry point formats keep the version at different offsets. Each size test covers the
  // highest index its branch reads: 9 here and 0x1E below. If the entry point cannot be read, `ep`
  // is empty and the version stays 0.0 while the table is still returned.
  if (ep.rfind("_SM3_", 0) == 0 && ep.size() >= 10) {
    header[1] = static_cast<std::uint8_t>(ep[7]);
    header[2] = static_cast<std::uint8_t>(ep[8]);
    header[3] = static_cast<std::uint8_t>(ep[9]);
  } else if (ep.rfind("_SM_", 0) == 0 && ep.size() >= 0x1F) {
    header[1] = static_cast<std::uint8_t>(ep[6]);
    header[2] = static_cast<std::uint8_t>(ep[7]);
    header[3] = static_cast<std::uint8_t>(ep[0x1E]);
  }
  const auto len = static_cast<std::uint32_t>(table.size());
  // The length is stored low byte first and leaves out the 8 header bytes: a table of 0x1234 bytes
  // gives 34 12 00 00.
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + table;
}

// ---- Processor ----

std::vector<std::uint32_t> ParseCpuList(const std::string& text) {
  // Expands the kernel's list format: "0-3,8" gives 0, 1, 2, 3, 8. A single number is treated as a
  // range of one, and a range whose end is below its start adds nothing.
  std::vector<std::uint32_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    unsigned long a = std::strtoul(part.c_str(), nullptr, 10);
    unsigned long b =
        dash == std::string::npos ? a : std::strtoul(part.c_str() + dash + 1, nullptr, 10);
    // The cap bounds the loop whatever the text says, and keeps cpu / 64 at 1023 or less, well
    // inside the 16-bit group number used by RealCores.
    for (unsigned long i = a; i <= b && i < 65536; ++i)
      out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

// One entry per physical core: (group, mask) pairs.
using CoreGroups = std::vector<std::pair<std::uint16_t, std::uint64_t>>;

// Groups the online logical processors by the physical core they share. Two hardware threads of
// one core end up as two bits in one mask, and the map's key order makes the result run by
// package, die and core.
std::vector<CoreGroups> RealCores() {
  std::vector<std::uint32_t> cpus;
  if (auto online = ReadSmallFile("/sys/devices/system/cpu/online")) cpus = ParseCpuList(*online);
  // Without the sysfs list, processors are assumed to be numbered from 0 without gaps. If sysconf
  // fails it returns -1 and the list stays empty.
  if (cpus.empty()) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) cpus.push_back(static_cast<std::uint32_t>(i));
  }
  std::map<std::tuple<long, long, long>, std::map<std::uint16_t, std::uint64_t>> cores;
  for (auto cpu : cpus) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto num = [&](const char* f, long def) {
      auto v = ReadSmallFile(base + f);
      return v ? std::strtol(v->c_str(), nullptr, 10) : def;
    };
    // Without topology each logical processor counts as its own core.
    const long core = num("core_id", -1 - static_cast<long>(cpu));
    auto key = std::make_tuple(num("physical_package_id", 0), num("die_id", 0), core);
    // A group holds 64 processors, the width of the mask: processor 70 becomes bit 6 of group 1.
    cores[key][static_cast<std::uint16_t>(cpu / 64)] |= std::uint64_t{1} << (cpu % 64);
  }
  std::vector<CoreGroups> out;
  for (auto& [key, groups] : cores) out.emplace_back(groups.begin(), groups.end());
  return out;
}

Result<std::vector<CoreGroups>> ParseCoresFixture(const std::string& text) {
  using Out = std::vector<CoreGroups>;
  // Expects an array of cores, each an array of group and mask pairs. [[{"group":0,"mask":3}]] is
  // one core that runs logical processors 0 and 1.
  return ReadJsonFixture<Out>("cpu_cores.json", text, [](const json& doc) -> Result<Out> {
    Out out;
    // Checked by hand because iterating a JSON object would walk its values without any exception.
    if (!doc.is_array()) return Error("fixture 'cpu_cores.json' is not an array");
    for (const auto& core : doc) {
      CoreGroups g;
      for (const auto& a : core) {
        g.emplace_back(a.at("group").get<std::uint16_t>(), a.at("mask").get<std::uint64_t>());
      }
      out.push_back(std::move(g));
    }
    return out;
  });
}

// The three Put functions write the low byte first, so the encoded records do not depend on the
// host's byte order, and they need no alignment of `p`. The caller must make sure the bytes fit.
void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ---- Volumes ----

struct VolumeInfo {
  // In full form with the leading prefix and the trailing backslash, as built by RealVolumes.
  // VolumePathNames compares it whole; VolumeExtents strips both ends first.
  std::string name;
  // For real volumes, entry i is the translated form of linux_paths[i]. VolumeFreeSpace relies on
  // the two lists having the same length and order.
  std::vector<std::string> mount_points;  // Windows form
  std::vector<std::string> linux_paths;   // for the real machine
  std::uint64_t total = 0, free = 0, available = 0;
  // When this is true, the three sizes above are the answer and linux_paths, which is empty for a
  // fixture volume, must not be indexed.
  bool has_space = false;                          // fixture volumes carry their sizes
  // An empty list is an answer in itself (no extents); only nullopt sends VolumeExtents to look at
  // the real device.
  std::optional<std::vector<DiskExtent>> extents;  // fixture volumes carry their extents
  dev_t dev = 0;
};

// Maps the Linux tree onto drive C: with a trailing backslash, so "/mnt/data" becomes
// "C:\mnt\data\". The root is handled apart because the general path would give it two
// backslashes.
std::string WindowsPath(const std::string& linux_path) {
  if (linux_path == "/") return "C:\\";
  std::string out = "C:";
  for (char c : linux_path) out += c == '/' ? '\\' : c;
  return out + "\\";
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // mountinfo writes spaces, tabs, line feeds and backslashes as a backslash and three octal
    // digits. "\040" is 4 * 8 = 32, a space. The bounds test makes sure all three digits are
    // there; otherwise the backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The file-system UUID published for `dev`, or a stable value derived from the machine and
// the mount point (name-based, SHA-1) when the system publishes none.
std::string VolumeGuid(dev_t dev, const std::string& first_path) {
  std::error_code ec;
  // Only a block device can have an entry under by-uuid, so a root without one goes straight to
  // the derived name.
  if (major(dev) != 0) {
    for (const auto& e : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
      struct stat st {};
      // stat follows the link to the device node, so st_rdev, the device the node stands for, is
      // what must equal `dev`; st_dev would be the file system that holds the node.
      if (stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
        std::string n = e.path().filename().string();
        // Only the 36-character form is a full UUID. File systems such as FAT publish shorter ids
        // like "1234-ABCD", which do not fit a volume GUID, so they get the derived name.
        if (n.size() == 36) {
          return AsciiLower(n);
        }
      }
    }
  }
  // The same machine and mount point give the same name on every call. Any change to this text
  // renames all volumes that have no usable UUID.
  const std::string seed = posix::MachineIdentity() + "\nvolume\n" + first_path;
  auto hash = Sha1(AsBytes(seed));
  // The digest engine fails only when memory runs out; the name-based bits are still set.
  Bytes digest = hash ? std::move(*hash) : Bytes(20, 0);
  // Sets the version to 5 and, on the next line, the variant bits that mark a name-based UUID:
  // 0xC7 becomes 0x57 in byte 6, and 0xFF becomes 0xBF in byte 8. Only the first 16 of the 20
  // digest bytes are used.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  return FormatUuid(std::span(digest).first<16>());
}

// Builds one volume per device from this process's mount table and collects every folder where the
// device is mounted. Names are made last, because they may depend on the first path, which is
// settled only after the whole table has been read.
std::vector<VolumeInfo> RealVolumes() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::vector<VolumeInfo> vols;
  // Holds indexes rather than pointers, since `vols` may move its elements as it grows.
  std::map<dev_t, std::size_t> by_dev;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, majmin, root, mnt;
    if (!(ls >> id >> parent >> majmin >> root >> mnt)) continue;
    // Must come before the path is used, or stat would look for a folder with the literal text
    // "\040" in its name.
    mnt = Unescape(mnt);
    const auto colon = majmin.find(':');
    if (colon == std::string::npos) continue;
    const dev_t dev = makedev(std::strtoul(majmin.c_str(), nullptr, 10),
                              std::strtoul(majmin.c_str() + colon + 1, nullptr, 10));
    // A volume is a block device (plus the root file system whatever backs it); its mount
    // points are folders.
    if (major(dev) == 0 && mnt != "/") continue;
    struct stat st {};
    // Skips single files that are bind-mounted, and mount points this process cannot stat.
    if (stat(mnt.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto it = by_dev.find(dev);
    if (it == by_dev.end()) {
      it = by_dev.emplace(dev, vols.size()).first;
      vols.push_back(VolumeInfo{});
      vols.back().dev = dev;
    }
    VolumeInfo& v = vols[it->second];
    // One path can appear twice in the table when a device is mounted over itself; it is listed
    // once.
    if (std::find(v.linux_paths.begin(), v.linux_paths.end(), mnt) != v.linux_paths.end()) continue;
    // Keeps the root in front, so the derived GUID of the root volume is seeded with "/" however
    // the table is ordered.
    if (mnt == "/") v.linux_paths.insert(v.linux_paths.begin(), mnt);
    else v.linux_paths.push_back(mnt);
  }
  for (auto& v : vols) {
    for (const auto& p : v.linux_paths) v.mount_points.push_back(WindowsPath(p));
    // front() is valid because a volume is created only when a path is about to be added to it.
    v.name = "\\\\?\\Volume{" + VolumeGuid(v.dev, v.linux_paths.front()) + "}\\";
  }
  return vols;
}

Result<std::vector<VolumeInfo>> ParseVolumesFixture(const std::string& text) {
  using Out = std::vector<VolumeInfo>;
  return ReadJsonFixture<Out>("volumes.json", text, [](const json& doc) -> Result<Out> {
    Out out;
    for (const auto& j : doc) {
      VolumeInfo v;
      // The name is the only required member of a volume. Missing sizes read as 0, and "available"
      // defaults to "free", as if no space were reserved.
      v.name = j.at("name").get<std::string>();
      v.mount_points = j.value("mount_points", std::vector<std::string>{});
      v.total = j.value("total", std::uint64_t{0});
      v.free = j.value("free", std::uint64_t{0});
      v.available = j.value("available", v.free);
      v.has_space = true;
      std::vector<DiskExtent> ext;
      for (const auto& e : j.value("extents", json::array())) {
        ext.push_back(DiskExtent{e.at("disk").get<std::uint32_t>(),
                                 e.value("offset", std::int64_t{0}),
                                 e.value("length", std::int64_t{0})});
      }
      // Set even when the fixture lists no extents, so a fixture volume never falls through to the
      // real machine's devices.
      v.extents = std::move(ext);
      out.push_back(std::move(v));
    }
    return out;
  });
}

// The sysfs directory of a block device, following device-mapper and RAID layers down to the
// first underlying device.
std::vector<DiskExtent> RealExtents(dev_t dev) {
  // Gives at most one extent: the place of the underlying partition or whole disk on its disk, not
  // the exact range of a logical volume inside it. The list is empty when there is no block
  // device, a sysfs step fails or the disk is not in RealDisks.
  if (major(dev) == 0) return {};
  std::error_code ec;
  fs::path sys = fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev)), ec);
  for (int depth = 0; !ec && depth < 8; ++depth) {
    fs::path slaves = sys / "slaves";
    if (!fs::exists(slaves, ec) || fs::is_empty(slaves, ec)) break;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(slaves, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // As in RootIsEncrypted, one device per layer is followed, here so that a volume on several
    // disks reports the first by name.
    sys = fs::canonical("/sys/class/block/" + names.front(), ec);
  }
  if (ec) return {};
  std::string disk_name = sys.filename().string();
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // Read before the partition test, so it is the partition's own size when `sys` is a partition.
  // Sizes and starts are in 512-byte sectors: a start of 2048 gives an offset of 1048576.
  if (auto size = ReadSmallFile((sys / "size").string()))
    length = std::strtoll(size->c_str(), nullptr, 10) * 512;
  if (fs::exists(sys / "partition", ec)) {
    // sysfs nests a partition's directory inside its disk's, as in ".../sda/sda1", so the parent's
    // name is the disk. A whole disk keeps its own name and offset 0.
    disk_name = sys.parent_path().filename().string();
    if (auto start = ReadSmallFile((sys / "start").string()))
      offset = std::strtoll(start->c_str(), nullptr, 10) * 512;
  }
  for (const auto& d : posix::RealDisks()) {
    if (d.sys_name == disk_name) return {DiskExtent{d.number, offset, length}};
  }
  return {};
}

// ---- Network ----

Result<NetAddress> ParseCidr(const std::string& text) {
  std::string ip = text;
  int prefix = -1;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    ip = text.substr(0, slash);
    prefix = std::atoi(text.c_str() + slash + 1);
  }
  NetAddress a;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    a.ip.assign(buf, buf + 4);
    a.prefix_len = prefix < 0 ? 32 : prefix;
  } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    a.ip.assign(buf, buf + 16);
    a.prefix_len = prefix < 0 ? 128 : prefix;
  } else {
    return Errorf("bad address '{}'", text);
  }
  return a;
}

// Reads pairs of hex digits split by colons: "02:00:5e" gives 3 bytes. Empty text is valid and
// means no hardware address; the number of bytes is not checked.
Result<std::vector<std::uint8_t>> ParseMac(const std::string& text) {
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    // Both digits are tested first because strtoul would accept a sign or stop early without
    // reporting it.
    if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1]))) {
      return Errorf("bad hardware address '{}'", text);
    }
    out.push_back(static_cast<std::uint8_t>(std::strtoul(part.c_str(), nullptr, 16)));
  }
  return out;
}

int PrefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  return bits;
}

// getifaddrs returns a separate entry for each address, so entries are gathered by name. An
// interface without any address still appears, because its record is made before the address is
// looked at.
Result<std::vector<NetInterface>> RealInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return LastSystemError("getifaddrs");
  std::map<std::string, NetInterface> by_name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    NetInterface& ni = by_name[a->ifa_name];
    ni.name = a->ifa_name;
    ni.up = (a->ifa_flags & IFF_UP) != 0;
    ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // sll_addr has room for 8 bytes, so the stated length is capped there to keep the read
        // inside the array.
        std::vector<std::uint8_t> hw(ll->sll_addr,
                                     ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
        // An all-zero address (loopback) is no hardware address.
        if (std::any_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b != 0; }))
          ni.hardware_addr = hw;
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        ni.addrs.push_back(NetAddress{{b, b + 4}, PrefixLen(a->ifa_netmask)});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        ni.addrs.push_back(NetAddress{{b, b + 16}, PrefixLen(a->ifa_netmask)});
        break;
      }
      default: break;
    }
  }
  // Everything needed has been copied into `by_name` by now; no pointer into the list may be used
  // after this.
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [name, ni] : by_name) {
    // if_nametoindex returns 0 for a name that no longer exists, so an interface removed in the
    // meantime sorts first. The stable sort keeps equal indexes in name order.
    ni.index = static_cast<int>(if_nametoindex(name.c_str()));
    out.push_back(std::move(ni));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

// ---- Shared by the machine and the fixtures ----

Status EncodeCores(const std::vector<CoreGroups>& cores, std::span<std::uint8_t> buffer,
                   std::uint32_t& length) {
  // Encodes each core as one record in the Windows layout: 32 bytes of header, then 16 bytes per
  // group. A core in one group takes 48 bytes, so four such cores need 192. A core without groups
  // still gets room for one.
  std::size_t need = 0;
  for (const auto& c : cores) need += 32 + 16 * std::max<std::size_t>(c.size(), 1);
  // Set before the size check, so a caller whose buffer is too small learns what to allocate for a
  // second call.
  length = static_cast<std::uint32_t>(need);
  if (buffer.size() < need)
    return Error("The data area passed to a system call is too small.", kErrorInsufficientBuffer);
  // The zeros supply the reserved and flag bytes that the loop below does not write.
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(need), 0);
  std::uint8_t* p = buffer.data();
  for (const auto& c : cores) {
    const std::size_t size = 32 + 16 * std::max<std::size_t>(c.size(), 1);
    // Relationship 0 marks a processor core record. The size that follows lets a reader step to
    // the next record, so it must equal the stride at the end of the loop.
    PutU32(p, 0);
    PutU32(p + 4, static_cast<std::uint32_t>(size));
    PutU16(p + 30, static_cast<std::uint16_t>(c.size()));
    for (std::size_t i = 0; i < c.size(); ++i) {
      // Each group entry is an 8-byte mask, a 2-byte group number and 6 reserved bytes, so entry i
      // starts at 32 + 16 * i and its group number at 40 + 16 * i.
      PutU64(p + 32 + 16 * i, c[i].second);
      PutU16(p + 40 + 16 * i, c[i].first);
    }
    p += size;
  }
  return {};
}

std::uint32_t CopyTable(const std::string& raw, std::span<std::uint8_t> buffer) {
  // Copies all or nothing. The return value is the full size in both cases, so a caller must
  // compare it with its buffer size to know whether the data was written.
  if (buffer.size() >= raw.size()) std::copy(raw.begin(), raw.end(), buffer.begin());
  return static_cast<std::uint32_t>(raw.size());
}

std::vector<std::string> VolumeNames(const std::vector<VolumeInfo>& vols) {
  std::vector<std::string> names;
  for (const auto& v : vols) names.push_back(v.name);
  return names;
}

Result<std::vector<std::string>> VolumePathNames(const std::vector<VolumeInfo>& vols,
                                                 std::string_view volume_name) {
  for (const auto& v : vols) {
    // Exact match, including the prefix and the trailing backslash that ListVolumes returns.
    if (v.name == volume_name) return v.mount_points;
  }
  return Error("The system cannot find the file specified.", kErrorFileNotFound);
}

Result<DiskFreeSpace> VolumeFreeSpace(const std::vector<VolumeInfo>& vols, std::string_view path) {
  for (const auto& v : vols) {
    for (std::size_t i = 0; i < v.mount_points.size(); ++i) {
      // The path must equal a mount point as listed, with its trailing backslash and the same
      // letter case; a folder below a mount point is not resolved to its volume.
      if (v.mount_points[i] != path) continue;
      if (v.has_space) return DiskFreeSpace{v.available, v.total, v.free};
      struct statvfs st {};
      if (statvfs(v.linux_paths[i].c_str(), &st) != 0)
        return LastSystemError("statvfs " + v.linux_paths[i]);
      // Block counts are in fragment units, with the block size as a fallback when a file system
      // reports no fragment size. 1000 blocks of 4096 make 4096000 bytes. f_bavail leaves out the
      // blocks kept for privileged users, so "available" can be below "free".
      const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
      return DiskFreeSpace{st.f_bavail * unit, st.f_blocks * unit, st.f_bfree * unit};
    }
  }
  return Error("The system cannot find the path specified.", kErrorPathNotFound);
}

Result<std::vector<DiskExtent>> VolumeExtents(const std::vector<VolumeInfo>& vols,
                                              std::string_view device_path) {
  std::string_view p = device_path;
  // Accepts both prefixes and compares without them, so "\\.\C:" is reduced to "C:". The volume
  // name below also loses its trailing backslash; the device path does not, so it must be given
  // without one.
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) p.remove_prefix(4);
  for (const auto& v : vols) {
    std::string_view vname = v.name;
    if (vname.starts_with("\\\\?\\")) vname.remove_prefix(4);
    if (vname.ends_with("\\")) vname.remove_suffix(1);
    bool match = vname == p;
    // A drive ("C:") names the volume mounted at its root.
    for (const auto& mp : v.mount_points) {
      // A mount point of three characters such as "C:\" is a drive root, and the letter is
      // compared without regard to case. Longer ones such as "C:\mnt\data\" cannot match a bare
      // drive.
      if (mp.size() == 3 && p.size() == 2 &&
          std::toupper(static_cast<unsigned char>(mp[0])) ==
              std::toupper(static_cast<unsigned char>(p[0])) &&
          p[1] == ':') {
        match = true;
      }
    }
    if (!match) continue;
    if (v.extents) return *v.extents;
    return RealExtents(v.dev);
  }
  return Error("The system cannot find the file specified.", kErrorFileNotFound);
}

Result<std::vector<NetInterface>> ParseInterfacesFixture(const std::string& text) {
  using Out = std::vector<NetInterface>;
  return ReadJsonFixture<Out>("interfaces.json", text, [](const json& doc) -> Result<Out> {
    Out out;
    for (const auto& j : doc) {
      NetInterface ni;
      ni.name = j.at("name").get<std::string>();
      // Without an index, interfaces are numbered from 1 by their place in the file. Entries keep
      // the file's order and are not sorted by index as the real ones are.
      ni.index = j.value("index", static_cast<int>(out.size()) + 1);
      ni.up = j.value("up", true);
      ni.loopback = j.value("loopback", false);
      auto mac = ParseMac(j.value("mac", std::string{}));
      if (!mac) return mac.error();
      ni.hardware_addr = *mac;
      for (const auto& a : j.value("addrs", std::vector<std::string>{})) {
        auto addr = ParseCidr(a);
        if (!addr) return addr.error();
        ni.addrs.push_back(*addr);
      }
      // Carried along as data: it does not make this call fail, and the addresses above are still
      // kept.
      if (j.contains("addrs_error")) ni.addrs_error = j.at("addrs_error").get<std::string>();
      out.push_back(std::move(ni));
    }
    return out;
  });
}

// ---- The real machine ----

class MachineFacts final : public Facts {
 public:
  Result<std::uint32_t> GetSystemFirmwareTable(std::span<std::uint8_t> buffer) override {
    auto raw = RealSmbios();
    if (!raw) return raw.error();
    // An SMBIOS table missing on the machine is not an error: the caller gets the 8-byte header
    // with length 0.
    return CopyTable(*raw, buffer);
  }

  Result<std::string> ProcessorNameString() override {
    std::ifstream in("/proc/cpuinfo");
    if (!in) return LastSystemError("open /proc/cpuinfo");
    std::string line;
    std::string fallback;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = Trim(line.substr(0, colon));
      // "model name" wins at once. The other keys, found on some non-x86 systems, only fill
      // `fallback`, so they cannot hide a later "model name". Case matters: "processor", the line
      // with the processor's number, is not "Processor".
      if (key == "model name") return Trim(line.substr(colon + 1));
      if (fallback.empty() && (key == "Hardware" || key == "Processor" || key == "cpu model")) {
        fallback = Trim(line.substr(colon + 1));
      }
    }
    if (!fallback.empty()) return fallback;
    return Error("the system cannot find the file specified", kErrorFileNotFound);
  }

  Status GetLogicalProcessorInformationEx(std::span<std::uint8_t> buffer,
                                          std::uint32_t& length) override {
    return EncodeCores(RealCores(), buffer, length);
  }

  Result<std::uint64_t> TotalPhysicalMemory() override {
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return LastSystemError("sysinfo");
    // totalram counts units of mem_unit bytes, so 2097152 units of 4096 are 8 GiB. Widening comes
    // first, so the product does not overflow where long has 32 bits.
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  }

  Result<std::uint64_t> TickCount64() override {
    // CLOCK_BOOTTIME goes on counting while the system is suspended, unlike CLOCK_MONOTONIC, and
    // is not moved by changes to the wall clock.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return LastSystemError("clock_gettime");
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  }

  Result<std::string> DnsHostName() override {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return LastSystemError("gethostname");
    return std::string(host);
  }

  Result<std::string> SystemWindowsDirectory() override { return std::string("C:\\Windows"); }

  // Each of the four volume calls rebuilds the list from the mount table, so a name from one call
  // can be unknown to the next after an unmount.
  Result<std::vector<std::string>> ListVolumes() override { return VolumeNames(RealVolumes()); }
  Result<std::vector<std::string>> GetVolumePathNames(std::string_view volume_name) override {
    return VolumePathNames(RealVolumes(), volume_name);
  }
  Result<DiskFreeSpace> GetDiskFreeSpace(std::string_view path) override {
    return VolumeFreeSpace(RealVolumes(), path);
  }
  Result<std::vector<DiskExtent>> GetVolumeDiskExtents(std::string_view device_path) override {
    return VolumeExtents(RealVolumes(), device_path);
  }

  Result<std::vector<NetInterface>> NetInterfaces() override { return RealInterfaces(); }

  Result<std::vector<WmiObject>> WmiInstances(std::string_view cls, std::string_view ns) override {
    return posix::MachineWmiInstances(cls, ns);
  }
};

// ---- Fixtures over another host's facts ----

// Answers each fact from its fixture file when there is one and forwards the rest.
class FixtureFacts final : public Facts {
 public:
  // `next` is kept by reference and not owned, so it must outlive this object. It can be any
  // Facts, including another FixtureFacts.
  FixtureFacts(fs::path dir, Facts& next) : dir_(std::move(dir)), next_(next) {}

  Result<std::uint32_t> GetSystemFirmwareTable(std::span<std::uint8_t> buffer) override {
    auto fx = ReadFixture(dir_, "smbios");
    // The same three steps open the fixture methods: an unreadable fixture is an error and is not
    // replaced by the machine's value, an absent one forwards the call, and otherwise the fixture
    // decides alone.
    if (!fx) return fx.error();
    if (!*fx) return next_.GetSystemFirmwareTable(buffer);
    // The file is returned as it is, so it must already start with the 8-byte header that
    // RealSmbios puts before the table.
    return CopyTable(**fx, buffer);
  }

  Result<std::string> ProcessorNameString() override {
    auto fx = ReadFixture(dir_, "cpu_name");
    if (!fx) return fx.error();
    if (!*fx) return next_.ProcessorNameString();
    std::string s = std::move(**fx);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  Status GetLogicalProcessorInformationEx(std::span<std::uint8_t> buffer,
                                          std::uint32_t& length) override {
    auto fx = ReadFixture(dir_, "cpu_cores.json");
    if (!fx) return fx.error();
    if (!*fx) return next_.GetLogicalProcessorInformationEx(buffer, length);
    auto cores = ParseCoresFixture(**fx);
    if (!cores) return cores.error();
    return EncodeCores(*cores, buffer, length);
  }

  Result<std::uint64_t> TotalPhysicalMemory() override {
    auto fx = ReadFixture(dir_, "memory");
    if (!fx) return fx.error();
    if (!*fx) return next_.TotalPhysicalMemory();
    return ParseU64Fixture("memory", **fx);
  }

  Result<std::uint64_t> TickCount64() override {
    auto fx = ReadFixture(dir_, "boot_time");
    if (!fx) return fx.error();
    if (!*fx) return next_.TickCount64();
    auto boot = ParseU64Fixture("boot_time", **fx);
    if (!boot) return boot.error();
    // The fixture holds the boot moment in seconds since the Unix epoch, not an uptime, so the
    // tick count keeps growing between calls. A boot time 5 seconds and 250 milliseconds ago gives
    // 5250.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto boot_ms = static_cast<std::int64_t>(*boot) * 1000;
    // A boot time in the future gives 0; without the clamp the negative difference would wrap to a
    // huge unsigned value.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms - boot_ms));
  }

  Result<std::string> DnsHostName() override {
    auto fx = ReadFixture(dir_, "hostname");
    if (!fx) return fx.error();
    if (!*fx) return next_.DnsHostName();
    return Trim(**fx);
  }

  // Has no fixture of its own, so the next object answers.
  Result<std::string> SystemWindowsDirectory() override { return next_.SystemWindowsDirectory(); }

  Result<std::vector<std::string>> ListVolumes() override {
    auto vols = FixtureVolumes();
    if (!vols) return vols.error();
    if (!*vols) return next_.ListVolumes();
    return VolumeNames(**vols);
  }
  Result<std::vector<std::string>> GetVolumePathNames(std::string_view volume_name) override {
    auto vols = FixtureVolumes();
    if (!vols) return vols.error();
    if (!*vols) return next_.GetVolumePathNames(volume_name);
    return VolumePathNames(**vols, volume_name);
  }
  Result<DiskFreeSpace> GetDiskFreeSpace(std::string_view path) override {
    auto vols = FixtureVolumes();
    if (!vols) return vols.error();
    if (!*vols) return next_.GetDiskFreeSpace(path);
    return VolumeFreeSpace(**vols, path);
  }
  Result<std::vector<DiskExtent>> GetVolumeDiskExtents(std::string_view device_path) override {
    auto vols = FixtureVolumes();
    if (!vols) return vols.error();
    if (!*vols) return next_.GetVolumeDiskExtents(device_path);
    return VolumeExtents(**vols, device_path);
  }

  Result<std::vector<NetInterface>> NetInterfaces() override {
    auto fx = ReadFixture(dir_, "interfaces.json");
    if (!fx) return fx.error();
    if (!*fx) return next_.NetInterfaces();
    return ParseInterfacesFixture(**fx);
  }

  Result<std::vector<WmiObject>> WmiInstances(std::string_view cls, std::string_view ns) override {
    auto rows = posix::FixtureWmiInstances(dir_, cls, ns);
    if (!rows) return rows.error();
    if (!*rows) return next_.WmiInstances(cls, ns);
    return std::move(**rows);
  }

 private:
  // The volumes of volumes.json; nullopt without that fixture.
  Result<std::optional<std::vector<VolumeInfo>>> FixtureVolumes() {
    // Shared by the four volume methods, so names, mount points, sizes and extents come from the
    // same file. Its volumes replace the machine's list and are not merged with it; an empty array
    // therefore means a machine without volumes.
    auto fx = ReadFixture(dir_, "volumes.json");
    if (!fx) return fx.error();
    if (!*fx) return std::optional<std::vector<VolumeInfo>>{};
    auto vols = ParseVolumesFixture(**fx);
    if (!vols) return vols.error();
    return std::optional<std::vector<VolumeInfo>>(std::move(*vols));
  }

  const fs::path dir_;
  Facts& next_;
};

}  // namespace

namespace posix {

std::unique_ptr<Facts> NewMachineFacts() { return std::make_unique<MachineFacts>(); }

// The caller keeps ownership of `machine` and must keep it alive as long as the returned object.
std::unique_ptr<Facts> NewFixtureFacts(fs::path fixture_dir, Facts& machine) {
  return std::make_unique<FixtureFacts>(std::move(fixture_dir), machine);
}

}  // namespace posix

// ---- The default host's facts ----

Result<std::uint32_t> GetSystemFirmwareTable(std::span<std::uint8_t> buffer) {
  // These free functions keep no state and ask for the default host on each call, so results and
  // errors are those of its facts object.
  return Host::Default().facts().GetSystemFirmwareTable(buffer);
}
Result<std::string> ProcessorNameString() { return Host::Default().facts().ProcessorNameString(); }
Status GetLogicalProcessorInformationEx(std::span<std::uint8_t> buffer, std::uint32_t& length) {
  return Host::Default().facts().GetLogicalProcessorInformationEx(buffer, length);
}
Result<std::uint64_t> TotalPhysicalMemory() {
  return Host::Default().facts().TotalPhysicalMemory();
}
Result<std::uint64_t> TickCount64() { return Host::Default().facts().TickCount64(); }
Result<std::string> DnsHostName() { return Host::Default().facts().DnsHostName(); }
Result<std::string> SystemWindowsDirectory() {
  return Host::Default().facts().SystemWindowsDirectory();
}
Result<std::vector<std::string>> ListVolumes() { return Host::Default().facts().ListVolumes(); }
Result<std::vector<std::string>> GetVolumePathNames(std::string_view volume_name) {
  return Host::Default().facts().GetVolumePathNames(volume_name);
}
Result<DiskFreeSpace> GetDiskFreeSpace(std::string_view path) {
  return Host::Default().facts().GetDiskFreeSpace(path);
}
Result<std::vector<DiskExtent>> GetVolumeDiskExtents(std::string_view device_path) {
  return Host::Default().facts().GetVolumeDiskExtents(device_path);
}
Result<std::vector<NetInterface>> NetInterfaces() {
  return Host::Default().facts().NetInterfaces();
}

}  // namespace q7::platform
