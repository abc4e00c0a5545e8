#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "lib/base/bytes.h"
#include "lib/system/smbios.h"
#include "lib/system/system.h"
#include "platform/testing/temp_host_root.h"

namespace q7::system {
namespace {

namespace fs = std::filesystem;

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(host_.Path() / "facts" / "wmi"); }
  void Fixture(const std::string& name, const std::string& text) {
    std::ofstream(host_.Path() / "facts" / name, std::ios::binary) << text;
  }
  platform::testing::TempHostRoot host_{"system"};
  Manager mgr_;
};

const Bytes kUuidBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// One structure: 4-byte header, the rest of the formatted area, then the string set.
Bytes Struct(std::uint8_t type, const Bytes& body, const std::vector<std::string>& strings) {
  Bytes s = {type, static_cast<std::uint8_t>(4 + body.size()), 0x10, 0x00};
  s.insert(s.end(), body.begin(), body.end());
  for (const auto& str : strings) {
    s.insert(s.end(), str.begin(), str.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// A system-information structure whose serial number is string `serial_no`.
Bytes SystemInfo(std::uint8_t serial_no, const Bytes& id, const std::vector<std::string>& strings) {
  Bytes body = {1, 2, 0, serial_no};
  body.insert(body.end(), id.begin(), id.end());
  body.push_back(6);  // wake-up type
  return Struct(1, body, strings);
}

std::string Rsmb(std::uint8_t major, std::uint8_t minor, const Bytes& table,
                 std::uint32_t claimed = 0) {
  const std::uint32_t len = claimed ? claimed : static_cast<std::uint32_t>(table.size());
  std::string out = {0, static_cast<char>(major), static_cast<char>(minor), 0};
  for (int i = 0; i < 4; ++i) out += static_cast<char>(len >> (8 * i));
  return out + std::string(table.begin(), table.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Smbios, UuidText) {
  struct Case {
    Bytes bytes;
    std::uint8_t major, minor;
    std::string want;
  } cases[] = {
      {kUuidBytes, 2, 6, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {kUuidBytes, 3, 0, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {kUuidBytes, 2, 5, "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {Bytes(16, 0x00), 2, 6, "Not present"},
      {Bytes(16, 0xFF), 2, 6, "Not settable"},
      {Concat({Bytes(15, 0xFF), Bytes{0x00}}), 2, 4, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFF00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uuid(std::span<const std::uint8_t, 16>(c.bytes.data(), 16), c.major, c.minor),
              c.want);
  }
}

TEST(Smbios, WalkingStaysInsideTheTable) {
  const Bytes table = Concat({Struct(0, {1, 2}, {"Vendor", "1.0"}), Struct(3, {}, {}),
                              SystemInfo(3, kUuidBytes, {"Maker", "Model", "SN-42"})});
  auto first = newdmiHeader(table);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->FieldString(1), "Vendor");
  EXPECT_EQ(first->FieldString(2), "1.0");
  EXPECT_EQ(first->FieldString(3), "");  // past the string set
  EXPECT_EQ(first->FieldString(0), "");
  auto second = first->Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, 3);
  EXPECT_EQ(second->FieldString(1), "");  // a structure without strings
  auto third = second->Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->FieldString(3), "SN-42");
  EXPECT_FALSE(third->Next());

  // Malformed data: a formatted area longer than the table, an unterminated string set.
  Bytes overlong = {1, 200, 0, 0, 9, 9};
  EXPECT_FALSE(newdmiHeader(overlong)->Next());
  EXPECT_EQ(newdmiHeader(overlong)->FieldString(1), "");
  Bytes open_strings = {1, 4, 0, 0, 'a', 'b', 0, 'c', 'd'};
  EXPECT_EQ(newdmiHeader(open_strings)->FieldString(1), "ab");
  EXPECT_EQ(newdmiHeader(open_strings)->FieldString(2), "");
  EXPECT_FALSE(newdmiHeader(open_strings)->Next());
  EXPECT_FALSE(newdmiHeader(Bytes{1, 4, 0}));
}

TEST_F(SystemTest, HwIdInfoFromTheFirmwareTable) {
  const Bytes table =
      Concat({Struct(0, {1}, {"Vendor"}), SystemInfo(3, kUuidBytes, {"Maker", "Model", "SN-42"})});
  Fixture("smbios", Rsmb(2, 6, table));
  auto hw = mgr_.HwIdInfo();
  ASSERT_TRUE(hw) << hw.error().Message();
  EXPECT_EQ(hw->SN, "SN-42");
  EXPECT_EQ(hw->Uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");

  Fixture("smbios", Rsmb(2, 5, SystemInfo(0, Bytes(16, 0), {"Maker"})));
  hw = mgr_.HwIdInfo();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SN, "");  // string number 0
  EXPECT_EQ(hw->Uuid, "Not present");

  // Serial string without its terminator at the table's end.
  Bytes open = SystemInfo(1, kUuidBytes, {"SN-1"});
  open.resize(open.size() - 2);
  Fixture("smbios", Rsmb(3, 2, open));
  hw = mgr_.HwIdInfo();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SN, "");
  EXPECT_EQ(hw->Uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");

  // A type-1 structure too short to hold a UUID is read only inside its formatted area.
  Fixture("smbios", Rsmb(2, 0, Struct(1, {1, 2, 0, 1}, {"SN-old"})));
  hw = mgr_.HwIdInfo();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SN, "SN-old");
  EXPECT_EQ(hw->Uuid, "");

  Fixture("smbios", Rsmb(2, 6, {}));
  hw = mgr_.HwIdInfo();
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SN, "");
  EXPECT_EQ(hw->Uuid, "");

  Fixture("smbios", Rsmb(2, 6, table, static_cast<std::uint32_t>(table.size() + 1)));
  EXPECT_EQ(mgr_.HwIdInfo().error().Message(),
            fmt::format("GetSystemFirmwareTable: buffer too small({} > {})", table.size() + 9,
                        table.size() + 8));
  Fixture("smbios", "abc");
  EXPECT_EQ(mgr_.HwIdInfo().error().Message(), "GetSystemFirmwareTable dry run: table size 3");
}

TEST_F(SystemTest, CpuInfoCountsEveryGroupMask) {
  Fixture("cpu_name", "Fixture CPU");
  Fixture("cpu_cores.json",
          R"([[{"group":0,"mask":3}], [{"group":0,"mask":12},{"group":1,"mask":7}]])");
  auto cpu = mgr_.CpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_EQ(cpu->Name, "Fixture CPU");
  EXPECT_EQ(cpu->PhysicalCores, 2u);
  EXPECT_EQ(cpu->LogicalCores, 2u + 2u + 3u);

  Fixture("cpu_cores.json", "[]");
  EXPECT_EQ(mgr_.CpuInfo().error().Message(), "no cpu info");
}

TEST_F(SystemTest, SystemVolumeIsTheFirstWhoseMountPointStartsWithTheDrive) {
  Fixture("volumes.json", R"([
    {"name":"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\","mount_points":["D:\\"],"total":1,"free":1},
    {"name":"\\\\?\\Volume{short}\\","mount_points":["C:\\short\\"],"total":2,"free":1},
    {"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\","mount_points":["C:\\data\\"],"total":500,"free":100},
    {"name":"\\\\?\\Volume{CCCCCCCC-0000-0000-0000-000000000003}\\","mount_points":["C:\\"],"total":9000,"free":1000}])");
  // The folder mount listed before the system volume is the one measured (plain prefix test).
  auto storage = mgr_.StorageInfo();
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->Total, 2);
  EXPECT_EQ(storage->Usage, 1);
  // The identifier skips the name that is not a volume GUID path and keeps the system's case.
  EXPECT_EQ(*mgr_.GetSystemVolumeUuid(), "bbbbbbbb-0000-0000-0000-000000000002");

  Fixture(
      "volumes.json",
      R"([{"name":"\\\\?\\Volume{CCCCCCCC-0000-0000-0000-000000000003}\\","mount_points":["C:\\"],"total":9000,"free":1000}])");
  EXPECT_EQ(*mgr_.GetSystemVolumeUuid(), "CCCCCCCC-0000-0000-0000-000000000003");
  storage = mgr_.StorageInfo();
  EXPECT_EQ(storage->Total, 9000);
  EXPECT_EQ(storage->Usage, 8000);

  Fixture(
      "volumes.json",
      R"([{"name":"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\","mount_points":[]}])");
  EXPECT_EQ(mgr_.GetSystemVolumeUuid().error().Message(), "cannot find system volume 'C:'");
  EXPECT_EQ(mgr_.StorageInfo()->Total, 0);
  Fixture("volumes.json", "{broken");
  EXPECT_TRUE(mgr_.GetSystemVolumeUuid().error().Message().starts_with("enumVolume '"));
}

TEST_F(SystemTest, PrimaryIpSkipsLoopbackIpv6OnlyDownAndUnlistableInterfaces) {
  Fixture("interfaces.json", R"([
    {"name":"lo","loopback":true,"addrs":["127.0.0.1/8","::1/128"]},
    {"name":"v6","mac":"02:00:00:00:00:01","addrs":["fd00::2/64"]},
    {"name":"down","up":false,"addrs":["10.1.1.1/24"]},
    {"name":"broken","addrs":["10.2.2.2/24"],"addrs_error":"access denied"},
    {"name":"eth0","addrs":["fe80::1/64","::ffff:192.0.2.7/120","192.0.2.8/24"]}])");
  EXPECT_EQ(*mgr_.PrimaryIP(), "192.0.2.7");

  Fixture("interfaces.json", R"([{"name":"lo","loopback":true,"addrs":["127.0.0.1/8"]},
                                 {"name":"v6","addrs":["fd00::2/64"]}])");
  auto ip = mgr_.PrimaryIP();
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "");
}

TEST_F(SystemTest, DiskEncryptionFromTheVolumeEncryptionNamespace) {
  // Without the namespace (this machine's root is not on an encrypted mapping): not encrypted.
  auto none = mgr_.IsDiskEncrypted();
  ASSERT_TRUE(none) << none.error().Message();
  struct Case {
    const char* rows;
    bool want;
  } cases[] = {
      {R"([{"DriveLetter":"C:","ProtectionStatus":1}])", true},
      {R"([{"DriveLetter":"C:","ProtectionStatus":0}])", false},
      {R"([{"DriveLetter":"D:","ProtectionStatus":1}])", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    Fixture("wmi/Win32_EncryptableVolume.json", c.rows);
    auto enc = mgr_.IsDiskEncrypted();
    ASSERT_TRUE(enc) << c.rows;
    EXPECT_EQ(*enc, c.want) << c.rows;
  }
}

TEST_F(SystemTest, OsInfoFromWmi) {
  Fixture("wmi/Win32_OperatingSystem.json",
          R"([{"Caption":"Test OS","Version":"10.0.1","SystemDrive":"C:"}])");
  auto os = mgr_.OsInfo();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Name, "Test OS");
  EXPECT_EQ(os->Version, "10.0.1");
  Fixture("wmi/Win32_OperatingSystem.json", "[]");
  os = mgr_.OsInfo();
  ASSERT_TRUE(os);
  EXPECT_EQ(os->Name, "");
}

TEST_F(SystemTest, RealMachineAnswers) {
  auto cpu = mgr_.CpuInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_FALSE(cpu->Name.empty());
  EXPECT_EQ(cpu->LogicalCores, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(cpu->LogicalCores, cpu->PhysicalCores);
  EXPECT_GT(*mgr_.Memory(), 0u);
  const auto now = static_cast<std::uint64_t>(time(nullptr));
  auto boot = mgr_.Uptime();
  ASSERT_TRUE(boot);
  EXPECT_LE(*boot, now);
  EXPECT_GT(*boot, 1000000000u);
  auto storage = mgr_.StorageInfo();
  ASSERT_TRUE(storage);
  EXPECT_GT(storage->Total, 0);
  auto vol = mgr_.GetSystemVolumeUuid();
  ASSERT_TRUE(vol) << vol.error().Message();
  EXPECT_EQ(vol->size(), 36u);
  EXPECT_TRUE(mgr_.PrimaryIP());
  EXPECT_TRUE(mgr_.HwIdInfo());
  EXPECT_EQ(mgr_.Platform(), "Windows");
}

}  // namespace
}  // namespace q7::system
