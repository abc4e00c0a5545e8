/*
 * Runs the signature code against a temporary host root in which JSON fact files play the part of
 * WMI, the volumes and the network interfaces. The hash and score tests need no machine and work
 * on literal values. The fixture tests collect, save, reload or compare signatures, and several
 * change the machine midway by rewriting a fact file or the registry prefix and collecting again.
 * Expected results follow from the score: two signatures count as the same device only above 50
 * points.
 */
#include "lib/device_uuid/device_uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/base/bytes.h"
#include "lib/logger/logger.h"
#include "platform/registry.h"
#include "platform/testing/temp_host_root.h"

namespace q7::device_uuid {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh machine on which every collection step succeeds, so a test only has to
// break or replace the one fact it is about.
class DeviceUuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ofstream does not create missing folders and Fixture does not check its stream, so
    // without this line the facts would silently not be written.
    fs::create_directories(root_ / "facts" / "wmi");
    // A machine: firmware UUID in upper case, disk 1 holds the system volume, two NICs.
    Fixture("wmi/Win32_ComputerSystemProduct.json",
            R"([{"UUID":"4C4C4544-0042-3510-8052-B4C04F4D4E32"}])");
    // Drive 0 comes first with another serial, so code that took the first drive instead of the
    // system volume's would be noticed. The blanks around drive 1's serial are deliberate: the
    // signature must keep them.
    Fixture("wmi/Win32_DiskDrive.json",
            R"([{"DeviceID":"\\\\.\\PHYSICALDRIVE0","SerialNumber":"OTHER"},
                                            {"DeviceID":"\\\\.\\PHYSICALDRIVE1","SerialNumber":" S3Z9NB0K  "}])");
    Fixture("volumes.json", R"([{"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\",
                                 "mount_points":["C:\\"],"extents":[{"disk":1,"offset":0,"length":10}]}])");
    // The loopback has no hardware address and must be left out, while wlan0 is down and must
    // still be listed.
    Fixture("interfaces.json",
            R"([{"name":"lo","loopback":true},{"name":"eth0","mac":"00:1A:2B:3C:4D:5E"},
                                   {"name":"wlan0","mac":"02:00:00:00:00:07","up":false}])");
  }
  // Opening the stream truncates the file, so a second call with the same name replaces that fact
  // for the next collection.
  void Fixture(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "facts" / name, std::ios::binary) << text;
  }
  void SetPrefix(const std::string& prefix) {
    ASSERT_TRUE(platform::SetRegistryValue("HKLM\\SOFTWARE\\Velmora\\Q7IdentityAgentCustom",
                                           "CustomUUIDPrefix",
                                           {platform::RegType::kString, prefix}));
  }
  platform::testing::TempHostRoot host_{"devuuid"};
  // Initialised from host_, so it has to stay declared after it: members are initialised in
  // declaration order.
  const fs::path& root_ = host_.Path();
};

std::string Hex(const std::array<std::uint8_t, 16>& d) { return HexEncode(d); }

TEST(Fnv128, PublishedVectors) {
  // With no input bytes no round runs, so this value is the bare starting state; "ab" below also
  // checks that the state carries over from one byte to the next.
  EXPECT_EQ(Hex(Fnv1_128("")), "6c62272e07bb014262b821756295c58d");
  EXPECT_EQ(Hex(Fnv1_128("a")), "d228cb69101a8caf78912b704e4a141e");
  EXPECT_EQ(Hex(Fnv1_128("ab")), "0880945aeeab1be95aa073305526c088");
}

TEST(CompareSignature, Scores) {
  // With this base, an equal UUID gives 50 and needs one more match to pass, while another UUID
  // reaches at most 25 + 25 = 50 and therefore counts as changed whatever else agrees.
  const DeviceSignature base{1, "uuid-1", {"disk-1"}, {"aa", "bb"}};
  struct Case {
    const char* what;
    DeviceSignature fresh;
    bool changed;
  } cases[] = {
      {"identical (100)", base, false},
      {"one common MAC, other disk (75)", {1, "uuid-1", {"disk-2"}, {"cc", "bb"}}, false},
      {"same disk, no common MAC (75)", {1, "uuid-1", {"disk-1"}, {}}, false},
      {"no common MAC, other disk (50)", {1, "uuid-1", {"disk-2"}, {"cc"}}, true},
      {"other UUID, everything else equal (50)", {1, "uuid-2", {"disk-1"}, {"aa", "bb"}}, true},
      {"UUID compared exactly", {1, "UUID-1", {"disk-1"}, {"aa"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSignature(base, c.fresh), c.changed) << c.what;
  // The result follows the first list: "a" comes before "c" although the second list names them
  // the other way round.
  EXPECT_EQ(intersection({"a", "b", "c"}, {"c", "a"}), (std::vector<std::string>{"a", "c"}));
}

TEST_F(DeviceUuidTest, StoredFormWithNullListsAndPermissions) {
  const fs::path file = root_ / "device_signature";
  DeviceSignature empty{1, "u", {}, {}};
  ASSERT_TRUE(SaveToFile(file, empty));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"version":1,"bios_uuid":"u","disk_uuids":null,"mac_addrs":null})");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The nulls in the file come back as empty lists, so the comparison with the original holds.
  EXPECT_EQ(*LoadFromFile(file), empty);

  DeviceSignature full{1, "u", {"d"}, {"00:1a:2b:3c:4d:5e", "02:00:00:00:00:07"}};
  // Saves over the file just written, so the shorter first record must be replaced entirely.
  ASSERT_TRUE(SaveToFile(file, full));
  EXPECT_EQ(*LoadFromFile(file), full);

  // In turn: no text, a cut-off object, an array at the top level, a version given as text, a
  // number among the disk serials, and text after the object.
  for (const char* bad :
       {"", "{", "[]", R"({"version":"1"})", R"({"disk_uuids":[1]})", R"({"version":1} x)"}) {
    EXPECT_FALSE(FromJson(bad)) << bad;
  }
  EXPECT_FALSE(LoadFromFile(root_ / "missing"));
}

// A disk serial read raw from the system need not be UTF-8: the signature is still stored (odd
// bytes as U+FFFD), and at the next start the stored copy matches the same raw serial.
TEST_F(DeviceUuidTest, OddBytesAreStoredReplacedAndStillMatchTheirMachine) {
  const fs::path file = root_ / "device_signature";
  // Byte ff can never occur in UTF-8, and c3 opens a two-byte sequence that "(" does not continue.
  // That makes two ill-formed sequences, hence two U+FFFD, and "(" survives.
  const DeviceSignature fresh{1, "4c4c4544-0042-3510-8052-b4c04f4d4e32", {"S3Z9\xff\xc3("}, {}};
  ASSERT_TRUE(SaveToFile(file, fresh));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
            "{\"version\":1,\"bios_uuid\":\"4c4c4544-0042-3510-8052-b4c04f4d4e32\","
            "\"disk_uuids\":[\"S3Z9\xef\xbf\xbd\xef\xbf\xbd(\"],\"mac_addrs\":null}");
  auto stored = LoadFromFile(file);
  ASSERT_TRUE(stored) << stored.error().Message();
  // There are no MAC addresses here, so the disk decides: 50 + 25 = 75 if the stored and raw
  // serials match, 50 and changed if they do not.
  EXPECT_FALSE(CompareSignature(*stored, fresh)) << "the same machine must not count as changed";
  DeviceSignature other = fresh;
  other.DiskUuids = {"S3Z9\xfe\xc3("};
  EXPECT_FALSE(CompareSignature(*stored, other)) << "both odd serials read the same once stored";
  other.DiskUuids = {"S3Z9"};
  EXPECT_TRUE(CompareSignature(*stored, other));
}

// The comparison logs both records in their plain text form, as an operator reads them.
TEST_F(DeviceUuidTest, CompareLogsBothRecordsAsPlainText) {
  // Sends the log to a file under the temporary root, where the test can read it back.
  logger::ResetLogPathAndLogLevel(root_ / "service.log", root_ / "component.debug");
  const DeviceSignature old_sig{
      1, "uuid-1", {"disk-1"}, {"00:1a:2b:3c:4d:5e", "02:00:00:00:00:07"}};
  const DeviceSignature new_sig{1, "uuid-1", {}, {}};
  // Only the UUIDs match, which leaves the score at 50.
  EXPECT_TRUE(CompareSignature(old_sig, new_sig));
  std::ifstream in(root_ / "service.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("msg=\"Compare Signature:\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"old: {1 uuid-1 [disk-1] [00:1a:2b:3c:4d:5e 02:00:00:00:00:07]}\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"new: {1 uuid-1 [] []}\""), std::string::npos) << log;
}

TEST_F(DeviceUuidTest, CollectsTheMachineSignature) {
  auto c = CollectDeviceSignature(1);
  ASSERT_TRUE(c.status) << c.status.error().Message();
  EXPECT_EQ(c.signature.Version, 1);
  EXPECT_EQ(c.signature.BiosUuid, "4c4c4544-0042-3510-8052-b4c04f4d4e32");      // lower case
  EXPECT_EQ(c.signature.DiskUuids, (std::vector<std::string>{" S3Z9NB0K  "}));  // untrimmed
  EXPECT_EQ(c.signature.MacAddrs,
            (std::vector<std::string>{"00:1a:2b:3c:4d:5e", "02:00:00:00:00:07"}));
  // An earlier lower-case record of the same machine compares as unchanged.
  EXPECT_FALSE(CompareSignature(
      DeviceSignature{1, "4c4c4544-0042-3510-8052-b4c04f4d4e32", {"x"}, {"02:00:00:00:00:07"}},
      c.signature));

  // No interface with a hardware address: null list, and the MAC part scores 0.
  Fixture("interfaces.json", R"([{"name":"lo","loopback":true}])");
  auto no_mac = CollectDeviceSignature(1);
  ASSERT_TRUE(no_mac.status);
  EXPECT_TRUE(no_mac.signature.MacAddrs.empty());
  EXPECT_NE(ToJson(no_mac.signature).find(R"("mac_addrs":null)"), std::string::npos);
  // Same UUID, another disk and no MAC address to share: 50 points, so changed.
  DeviceSignature other_disk = c.signature;
  other_disk.DiskUuids = {"other"};
  EXPECT_TRUE(CompareSignature(other_disk, no_mac.signature));
}

TEST_F(DeviceUuidTest, CustomPrefixDerivesTheIdentifier) {
  auto plain = CollectDeviceSignature(1);
  ASSERT_TRUE(plain.status);
  SetPrefix("acme");
  auto acme = CollectDeviceSignature(1);
  ASSERT_TRUE(acme.status);
  EXPECT_EQ(acme.signature.BiosUuid, "7f389968-c10d-3cf2-c1bd-f6c6f2bb2db5");
  // Disk and MAC addresses are the same, but the derived identifier differs, so the score stops at
  // 50. Setting or altering the prefix therefore makes a machine count as changed.
  EXPECT_TRUE(CompareSignature(plain.signature, acme.signature));
  SetPrefix("other");
  auto other = CollectDeviceSignature(1);
  EXPECT_EQ(other.signature.BiosUuid, "99f5f2ed-b676-7396-02c6-fed42b074d5f");
  EXPECT_TRUE(CompareSignature(acme.signature, other.signature));
}

TEST_F(DeviceUuidTest, FailuresKeepWhatWasCollected) {
  // The extent names disk 4, which the drive list does not contain.
  Fixture("volumes.json", R"([{"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\",
                               "mount_points":["C:\\"],"extents":[{"disk":4}]}])");
  auto c = CollectDeviceSignature(3);
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().Message(), "Cannot find disk \\\\.\\PHYSICALDRIVE4");
  // The UUID was gathered before the disk step failed. The MAC list is empty although
  // interfaces.json is intact, because collection stops at the failing step.
  EXPECT_EQ(c.signature, (DeviceSignature{3, "4c4c4544-0042-3510-8052-b4c04f4d4e32", {}, {}}));

  Fixture(
      "volumes.json",
      R"([{"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\","mount_points":["C:\\"]}])");
  c = CollectDeviceSignature(1);
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().Message(), "system volume 'C:' has no disk extents");

  // The volume facts are still broken from the step above, yet the UUID error is the one reported:
  // the UUID is read first, and only the version is left in the signature.
  Fixture("wmi/Win32_ComputerSystemProduct.json", "[]");
  c = CollectDeviceSignature(1);
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().Message(), "Wmi query Win32_ComputerSystemProduct return empty array");
  EXPECT_EQ(c.signature, (DeviceSignature{1, "", {}, {}}));
}

}  // namespace
}  // namespace q7::device_uuid
