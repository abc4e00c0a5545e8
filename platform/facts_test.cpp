/*
 * Checks the fact functions against the machine the test runs on, then against fixture files that
 * replace its answers. The test class gives each test its own temporary host root, and what is
 * written under its facts folder overrides the fact of that name. Processor records come back as
 * raw bytes, so the tests walk them by offset. The last test puts a hanging provider behind a WMI
 * query to show what its time limit does.
 */
#include "platform/facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_host_root.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(host_.Path() / "facts" / "wmi"); }
  // Opening the stream truncates, so a test can write the same name again to change an answer
  // midway. SetUp has already made the wmi subfolder that some names use.
  void Fixture(const std::string& name, const std::string& text) {
    std::ofstream(host_.Path() / "facts" / name, std::ios::binary) << text;
  }
  testing::TempHostRoot host_{"facts"};
};

// Little-endian. The top byte is widened to unsigned first, because shifting a promoted int by 24
// could run into its sign bit.
std::uint32_t U32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

TEST_F(FactsTest, RealMachineAnswersEveryFact) {
  auto vols = ListVolumes();
  ASSERT_TRUE(vols) << vols.error().Message();
  bool found_system = false;
  for (const auto& v : *vols) {
    // 11 characters of prefix, 36 of GUID and 2 of ending.
    EXPECT_EQ(v.size(), 49u) << v;
    EXPECT_TRUE(v.starts_with("\\\\?\\Volume{") && v.ends_with("}\\")) << v;
    auto mps = GetVolumePathNames(v);
    ASSERT_TRUE(mps);
    if (!mps->empty() && mps->front() == "C:\\") {
      found_system = true;
      auto space = GetDiskFreeSpace("C:\\");
      ASSERT_TRUE(space);
      EXPECT_GT(space->total, 0u);
      EXPECT_LE(space->total_free, space->total);
    }
  }
  EXPECT_TRUE(found_system) << "the root file system plays the system volume";
  // Volume names are stable from call to call (key2 is derived from them).
  EXPECT_EQ(*vols, *ListVolumes());

  std::uint32_t len = 0;
  // An empty buffer makes the call fail but sets len to the size needed for the second call.
  auto dry = GetLogicalProcessorInformationEx({}, len);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().Code(), kErrorInsufficientBuffer);
  std::vector<std::uint8_t> buf(len);
  ASSERT_TRUE(GetLogicalProcessorInformationEx(buf, len));
  unsigned logical = 0;
  // Records vary in length, so each step adds the size stored at offset 4. The group count sits at
  // offset 30 and the 16-byte group entries start at 32, each opening with an 8-byte mask.
  for (std::size_t off = 0; off < len; off += U32(&buf[off + 4])) {
    for (unsigned g = 0; g < static_cast<unsigned>(buf[off + 30] | buf[off + 31] << 8); ++g) {
      for (int b = 0; b < 8; ++b) logical += std::popcount(buf[off + 32 + 16 * g + b]);
    }
  }
  EXPECT_EQ(logical, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));

  EXPECT_GT(*TotalPhysicalMemory(), 0u);
  EXPECT_GT(*TickCount64(), 0u);
  EXPECT_FALSE(DnsHostName()->empty());
  auto os =
      WmiQuery("SELECT Caption, Version, LastBootUpTime, SystemDrive FROM Win32_OperatingSystem");
  ASSERT_TRUE(os) << os.error().Message();
  ASSERT_EQ(os->size(), 1u);
  EXPECT_EQ(os->front().at("SystemDrive"), "C:");
  // CIM date form: 14 digits of date and time, a dot, 6 of microseconds, a sign and 3 of UTC
  // offset.
  EXPECT_EQ(os->front().at("LastBootUpTime").size(), 25u);
}

TEST_F(FactsTest, FixturesOverrideTheMachine) {
  Fixture("cpu_name", "Test CPU @ 1GHz\n");
  Fixture("memory", "8589934592");
  Fixture("hostname", "node-7\n");
  Fixture("cpu_cores.json",
          R"([[{"group":0,"mask":3}], [{"group":0,"mask":12},{"group":1,"mask":1}]])");
  Fixture("volumes.json", R"([{"name":"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\",
      "mount_points":["C:\\"],"total":1000,"free":400,"extents":[{"disk":1,"offset":1048576,"length":1000}]}])");
  Fixture("interfaces.json",
          R"([{"name":"eth9","mac":"02:00:00:00:00:09","addrs":["::ffff:10.0.0.5/104"]}])");
  EXPECT_EQ(*ProcessorNameString(), "Test CPU @ 1GHz");
  EXPECT_EQ(*TotalPhysicalMemory(), 8589934592u);
  EXPECT_EQ(*DnsHostName(), "node-7");

  std::uint32_t len = 0;
  ASSERT_FALSE(GetLogicalProcessorInformationEx({}, len));
  // Each record has 32 bytes of header and 16 per group: 48 for the first core, 64 for the second,
  // which spans two groups.
  ASSERT_EQ(len, 48u + 64u);
  std::vector<std::uint8_t> buf(len);
  ASSERT_TRUE(GetLogicalProcessorInformationEx(buf, len));
  EXPECT_EQ(U32(&buf[52]), 64u);  // second record: two groups
  EXPECT_EQ(buf[48 + 30], 2);
  EXPECT_EQ(buf[48 + 32], 12);  // first mask
  EXPECT_EQ(buf[48 + 48], 1);   // second mask
  EXPECT_EQ(buf[48 + 56], 1);   // its group number

  auto space = GetDiskFreeSpace("C:\\");
  ASSERT_TRUE(space);
  EXPECT_EQ(space->total, 1000u);
  EXPECT_EQ(space->total_free, 400u);
  auto ext = GetVolumeDiskExtents("\\\\?\\C:");
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 1u);
  EXPECT_EQ(ext->front().disk_number, 1u);
  EXPECT_EQ(ext->front().starting_offset, 1048576);

  auto nics = NetInterfaces();
  ASSERT_TRUE(nics);
  ASSERT_EQ(nics->size(), 1u);
  EXPECT_EQ(nics->front().hardware_addr, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 9}));
  // An IPv4-mapped address keeps its 16 bytes and is not shortened to 4.
  EXPECT_EQ(nics->front().addrs.front().ip.size(), 16u);

  // A fixture that is no number is an error; the machine's own value does not step in.
  Fixture("memory", "lots");
  EXPECT_FALSE(TotalPhysicalMemory());
}

TEST_F(FactsTest, WmiNamespacesClassesAndWhere) {
  auto none =
      WmiQuery("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'",
               kWmiVolumeEncryptionNamespace);
  // Both outcomes are allowed here, but a failure has to name the namespace.
  if (!none) {
    EXPECT_EQ(none.error().Code(), kErrorWmiInvalidNamespace);
  }

  Fixture(
      "wmi/Win32_EncryptableVolume.json",
      R"([{"DriveLetter":"D:","ProtectionStatus":0},{"DriveLetter":"C:","ProtectionStatus":1}])");
  // The lower-case letter still matches the "C:" row, and the JSON number comes back as text.
  auto rows =
      WmiQuery("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'c:'",
               kWmiVolumeEncryptionNamespace);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("ProtectionStatus"), "1");

  EXPECT_EQ(WmiQuery("SELECT * FROM Win32_Nothing").error().Code(), kErrorWmiInvalidClass);
  EXPECT_EQ(WmiQuery("SELECT * FROM Win32_DiskDrive", "root\\nowhere").error().Code(),
            kErrorWmiInvalidNamespace);
  EXPECT_FALSE(WmiQuery("DROP TABLE x"));
}

TEST_F(FactsTest, WmiDeadlineLeavesTheQueryToFinishInTheBackground) {
  // These outlive the provider that captures them, since its thread runs on after the query has
  // returned.
  std::mutex mu;
  std::condition_variable_any cv;
  bool stopped = false;
  {
    ScopedWmiProvider hang(
        "Win32_DiskDrive", [&](std::stop_token st) -> Result<std::vector<WmiObject>> {
          std::unique_lock l(mu);
          cv.wait(l, st, [] { return false; });  // answers only when asked to stop
          stopped = true;
          return std::vector<WmiObject>{};
        });
    auto r = WmiQuery("SELECT * FROM Win32_DiskDrive", kWmiDefaultNamespace,
                      std::chrono::milliseconds(20));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  }  // joins the query thread
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace q7::platform
