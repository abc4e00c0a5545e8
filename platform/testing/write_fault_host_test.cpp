// The write-fault host over a temporary simulated host: which writes it cuts, and what a cut
// write leaves behind.
#include "platform/testing/write_fault_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/temp_host_root.h"

namespace q7::platform::testing {
namespace {

namespace fs = std::filesystem;

// Reads from the disk directly, not through the host, so the checks see what was really stored. A
// file that cannot be opened reads as empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteFaultHost, CutsTheNthWriteOfEveryKindAndLeavesWhatEachPromises) {
  TempHostRoot root("faults");
  WriteFaultHost host(root.Host());
  Files& files = host.files();
  const fs::path atomic = root.Path() / "atomic";
  const fs::path shared = root.Path() / "shared";
  const fs::path plain = root.Path() / "plain";
  ASSERT_TRUE(files.WriteFileAtomic(atomic, "old", 0600));
  ASSERT_TRUE(files.UpdateSharedFile(
      shared, [](auto&) -> Result<std::string> { return std::string("old"); }));
  EXPECT_EQ(host.WritesSeen(), 2) << "writes are counted before the host is armed";

  // Restarts the count and leaves one write, which the first write to the open file uses up.
  host.FailWritesAfter(1);
  auto f = files.Open(plain, kOpenWrite | kOpenCreate, 0600);
  ASSERT_TRUE(f);
  File file(std::move(*f));
  ASSERT_TRUE(file.Write("first")) << "the one write let through";
  EXPECT_FALSE(file.Write("12345678")) << "the next one fails";
  // Eight bytes halve to four, so "1234" follows the five bytes of "first".
  EXPECT_EQ(Slurp(plain), "first1234") << "after storing half of its bytes";
  EXPECT_FALSE(files.WriteFileAtomic(atomic, "new", 0600));
  EXPECT_EQ(Slurp(atomic), "old");
  // The callback itself succeeds here; the failure comes from the check made on the text it
  // returned.
  EXPECT_FALSE(files.UpdateSharedFile(
      shared, [](auto&) -> Result<std::string> { return std::string("new"); }));
  EXPECT_EQ(Slurp(shared), "old");
  // Two writes to the open file, one atomic replacement and one shared update: failed writes count
  // too, opening a file does not.
  EXPECT_EQ(host.WritesSeen(), 4);

  host.StopFailing();
  EXPECT_TRUE(files.WriteFileAtomic(atomic, "new", 0600));
  EXPECT_EQ(Slurp(atomic), "new");
  EXPECT_TRUE(host.files().ReadSharedFile(shared).has_value()) << "reads are never cut";
}

}  // namespace
}  // namespace q7::platform::testing
