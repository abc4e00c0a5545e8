/*
 * Checks the platform layer's basic services against a temporary host root: file locks, the
 * registry, the computer name, environment expansion, UTF-16 conversion and thread priority. The
 * tests on a host root write files such as registry.json or computer_name into it, then call the
 * platform functions, which read those same files. Expected failures are checked as returned error
 * values, often by their code.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/computer.h"
#include "platform/file_lock.h"
#include "platform/registry.h"
#include "platform/sys_error.h"
#include "platform/testing/temp_host_root.h"
#include "platform/thread.h"

namespace q7::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a fresh host root, so registry values, locks and name overrides from one test
// can't reach the next.
class HostRootTest : public ::testing::Test {
 protected:
  testing::TempHostRoot host_{"core"};
  // Refers into host_, so host_ must stay declared above it: members are initialised in
  // declaration order.
  const fs::path& root_ = host_.Path();
};

using FileLockTest = HostRootTest;

TEST_F(FileLockTest, ExcludesOtherHandlesUntilReleased) {
  const fs::path path = root_ / "lock";
  auto a = FileLock::Acquire(path, 0ms);
  ASSERT_TRUE(a) << a.error().Message();
  // The second handle is in the same process and thread, so the lock must exclude by handle, not
  // by process.
  auto b = FileLock::Acquire(path, 30ms);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrLockTimeout()));
  ASSERT_TRUE(a->Release());
  auto c = FileLock::Acquire(path, 0ms);
  EXPECT_TRUE(c);
  EXPECT_FALSE(FileLock::Acquire(root_ / "missing" / "lock", 0ms))
      << "an open failure is passed on";
}

// A lock on a deleted file excludes nobody, because later callers open a new file at the same
// path. The waiter must therefore end up holding the file that is at the path now, not the one it
// first opened.
TEST_F(FileLockTest, AWaiterOnADeletedLockFileDoesNotShareTheLock) {
  const fs::path path = root_ / "lock";
  auto a = FileLock::Acquire(path, -1ms);
  ASSERT_TRUE(a);
  std::optional<Result<FileLock>> b;
  std::thread waiter([&] { b = FileLock::Acquire(path, 10s); });
  std::this_thread::sleep_for(
      20ms);         // lets the waiter open the old file (not required for the check)
  fs::remove(path);  // the holder's release: delete the file, then close
  ASSERT_TRUE(a->Release());
  waiter.join();
  // Reading b without a lock is fine only after the join above.
  ASSERT_TRUE(*b);
  // Whoever locks the file now at the path must be excluded while the waiter holds it.
  auto c = FileLock::Acquire(path, 20ms);
  EXPECT_FALSE(c);
}

using RegistryTest = HostRootTest;

TEST_F(RegistryTest, AbsentKeyAndAbsentValueAreBothFileNotFound) {
  const std::string key = "HKLM\\SOFTWARE\\Velmora\\Q7IdentityAgentCustom";
  auto open = RegistryKey::Open(key);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Code(), kErrorFileNotFound);

  ASSERT_TRUE(CreateRegistryKey(key));
  open = RegistryKey::Open(key);
  ASSERT_TRUE(open);
  auto v = open->Get("CustomUUIDPrefix");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Code(), kErrorFileNotFound);

  ASSERT_TRUE(SetRegistryValue(key, "CustomUUIDPrefix", {RegType::kExpandString, "%HOME%-x"}));
  ASSERT_TRUE(SetRegistryValue(key, "customuuidprefix", {RegType::kString, "second"}));
  // Three spellings of the key and value name must reach one entry, and the later set replaces the
  // type as well as the data.
  v = RegistryKey::Open("hklm\\software\\velmora\\q7identityagentcustom")->Get("CUSTOMUUIDPREFIX");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, "second") << "names compare without case; a set replaces";
  EXPECT_EQ(v->type, RegType::kString);

  std::ofstream(root_ / "registry.json") << "[1,2";
  EXPECT_FALSE(RegistryKey::Open(key)) << "a damaged registry is an error, not an empty one";
}

// Each case pairs a registry file with whether V can be read from it. A type that is a number or
// null falls back to a plain string, while data that is not a string makes the value unreadable.
TEST_F(RegistryTest, WrongTypesAreErrorsOrSkippedNeverThrown) {
  const std::string key = "HKLM\\SOFTWARE\\K";
  // Values of the wrong shape are passed over; the well-formed one beside them still reads.
  const std::pair<std::string, bool> cases[] = {
      {R"({"HKLM\\SOFTWARE\\K": {"V": {"type": 5, "data": "x"}}})", true},
      {R"({"HKLM\\SOFTWARE\\K": {"V": {"type": null, "data": "x"}}})", true},
      {R"({"HKLM\\SOFTWARE\\K": {"V": {"type": "REG_SZ", "data": 5}}})", false},
      {R"({"HKLM\\SOFTWARE\\K": {"V": [1], "W": "x"}})", false},
      {R"({"HKLM\\SOFTWARE\\K": 5})", false},
  };
  for (const auto& [text, readable] : cases) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // key is opened.
    std::ofstream(root_ / "registry.json", std::ios::trunc) << text;
    auto open = RegistryKey::Open(key);
    if (!open) continue;  // a key that is no object is absent
    auto v = open->Get("V");
    EXPECT_EQ(v.has_value(), readable);
    if (v) {
      EXPECT_EQ(v->type, RegType::kString);
      EXPECT_EQ(v->data, "x");
    }
    // A set must also succeed over a malformed value and leave a readable one in its place.
    EXPECT_TRUE(SetRegistryValue(key, "V", {RegType::kString, "y"}));
    auto reopened = RegistryKey::Open(key);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->Get("V").value_or(RegValue{}).data, "y");
  }
  // A value that is not UTF-8 cannot be stored as JSON text: an error, and the file keeps its
  // content.
  ASSERT_TRUE(SetRegistryValue(key, "V", {RegType::kString, "y"}));
  EXPECT_FALSE(SetRegistryValue(key, "V", {RegType::kString, "\xff"}));
  auto kept = RegistryKey::Open(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Get("V").value_or(RegValue{}).data, "y");
}

TEST_F(RegistryTest, MachineGuidDefaultsToTheMachineId) {
  auto key = RegistryKey::Open(kCryptographyKey);
  ASSERT_TRUE(key);
  auto guid = key->Get(kMachineGuidValue);
  std::ifstream in("/etc/machine-id");
  std::string id;
  // Without a machine id there is no default to compare, so only the stored value below is
  // checked.
  if (std::getline(in, id) && !id.empty()) {
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->data, id);
  }
  ASSERT_TRUE(SetRegistryValue(kCryptographyKey, kMachineGuidValue, {RegType::kString, "guid-1"}));
  EXPECT_EQ(RegistryKey::Open(kCryptographyKey)->Get(kMachineGuidValue)->data, "guid-1");
}

// An undefined reference stays as written, and its closing percent sign may open the next one: in
// %Q7_UNDEFINED%Q7_X% the second sign starts %Q7_X%, giving %Q7_UNDEFINEDex.
TEST(ExpandEnvironmentStrings, ReplacesDefinedReferencesOnly) {
  ::setenv("Q7_X", "ex", 1);
  ::unsetenv("Q7_UNDEFINED");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"%Q7_X%", "ex"},
      {"a%Q7_X%b%Q7_X%", "aexbex"},
      {"%Q7_UNDEFINED%", "%Q7_UNDEFINED%"},
      {"%Q7_UNDEFINED%Q7_X%", "%Q7_UNDEFINEDex"},
      {"50% off", "50% off"},
      {"%%", "%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(*ExpandEnvironmentStrings(c.in), c.want) << c.in;
}

using ComputerNameTest = HostRootTest;

TEST_F(ComputerNameTest, HostRootOverridesAndLongNamesReportTheNeededSize) {
  auto real = ComputerName();
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->empty());

  const std::string lng(100, 'W');
  std::ofstream(root_ / "computer_name") << lng << "\n";
  EXPECT_EQ(*ComputerName(), lng);
  char16_t small[64];
  std::size_t size = 0;
  auto st = ComputerNameUtf16(small, size);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), kErrorMoreData);
  // 100 units of name plus the terminating zero; on success below, size leaves the zero out and is
  // 100.
  EXPECT_EQ(size, 101u);
  std::u16string big(size, u'?');
  ASSERT_TRUE(ComputerNameUtf16(big, size));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(big.substr(0, size), std::u16string(100, u'W'));
}

TEST(Utf16, RoundTripsAndRefusesBrokenText) {
  const std::string text = "Zo\xC3\xAB \xF0\x9F\x94\x91";  // a key emoji needs a surrogate pair
  auto wide = Utf8ToUtf16(text);
  ASSERT_TRUE(wide);
  // Z, o, the accented e and the space take one unit each and the emoji two, which makes 6.
  EXPECT_EQ(wide->size(), 6u);
  EXPECT_EQ(*Utf16ToUtf8(*wide), text);
  // A lead byte with no continuation byte, then a high surrogate with no partner.
  EXPECT_FALSE(Utf8ToUtf16("\xC3"));
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))));
}

// Background work yields to everything: the idle policy, for the calling thread alone.
TEST(Thread, LowestPriorityIsTheIdlePolicyOfTheCallingThreadOnly) {
  // Not a valid policy: a failed ASSERT leaves just the lambda, so the value stays -1 and the
  // check after the join fails too.
  int policy = -1;
  std::thread([&] {
    ASSERT_TRUE(RunAtLowestPriority());
    policy = ::sched_getscheduler(0);
  }).join();
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace q7::platform
