/*
 * Tests the utils folder against a simulated host rooted in a temporary folder. The AgentState
 * fixture builds that folder, makes the host the default and resets the process-wide states; five
 * suites are aliases of it. Their tests often change files behind the code's back to tell cached
 * answers from fresh ones. The flag and mutex tests use local objects and need no fixture, and one
 * lock test forks a child that holds the lock file while the parent tries for it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/machine.h"
#include "lib/utils/service_context.h"
#include "lib/utils/syslock.h"
#include "lib/utils/testing/reset.h"
#include "platform/registry.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"

namespace q7::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// The mask drops the set-id and sticky bits, so comparisons see only the nine read, write and
// execute bits.
fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// A fresh host root with an installed data folder, and fresh process state.
class AgentState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests apart; a folder left
    // by an earlier run with the same id is removed before use.
    root_ = fs::temp_directory_path() /
            ("q7_utils_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    data_ = root_ / "ProgramData" / "Velmora" / "Q7IdentityAgent";
    fs::create_directories(data_ / "log");
    fs::create_directories(data_ / "data");
    host_.emplace(root_);
    // Made from *host_, so the host must exist first; TearDown ends the two in the opposite order.
    chosen_.emplace(*host_);
    // The cache and the status outlive a test, so without these resets a value from the previous
    // test's folder could be served here.
    testing::ResetConfigCache();
    testing::ResetDeviceStatus();
    testing::ResetServiceContext();
  }
  void TearDown() override {
    testing::ResetServiceContext();
    chosen_.reset();
    host_.reset();
    fs::remove_all(root_);
  }
  fs::path root_, data_;
  std::optional<platform::SimulatedHost> host_;
  std::optional<platform::testing::ScopedDefaultHost> chosen_;
};

using DataFolder = AgentState;

TEST_F(DataFolder, FollowsTheDefaultHostOnEveryCallAndWritesWithPermissions) {
  EXPECT_EQ(*GetDataFolder(), data_);
  EXPECT_EQ(*GetDataFolder("data/verifier.db"), data_ / "data" / "verifier.db");
  {
    platform::SimulatedHost elsewhere("/elsewhere");
    // This choice holds until the block ends. GetDataFolder itself only joins names and does not
    // check that the folder exists.
    platform::testing::ScopedDefaultHost chosen(elsewhere);
    EXPECT_EQ(*GetDataFolder("k2"), fs::path("/elsewhere/ProgramData/Velmora/Q7IdentityAgent/k2"));
  }

  ASSERT_TRUE(WriteFile(data_ / "f", "abc", 0600));
  ASSERT_TRUE(WriteFile(data_ / "f", "x", 0600));
  EXPECT_EQ(ReadAll(data_ / "f"), "x") << "truncated";
  EXPECT_EQ(Perms(data_ / "f"), fs::perms::owner_read | fs::perms::owner_write);
  // Loosened from outside, so that the next write has to set the bits on a file that already
  // exists.
  fs::permissions(data_ / "f", static_cast<fs::perms>(0644));
  ASSERT_TRUE(WriteFile(data_ / "f", "y", 0600));
  EXPECT_EQ(Perms(data_ / "f"), fs::perms::owner_read | fs::perms::owner_write)
      << "set on every write";
  EXPECT_TRUE(IsFileExist(data_ / "f"));
  EXPECT_FALSE(IsFileExist(data_ / "nope"));

  auto st = WriteFile(data_ / "missing" / "f", "x", 0600);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(st.error().Message().rfind(
                "Failed to open file '" + (data_ / "missing" / "f").string() + "' (", 0),
            0u)
      << st.error().Message();
}

using Settings = AgentState;

TEST_F(Settings, CachesValuesAndMissingFilesAndNeverRereads) {
  auto missing = GetConfig("tenant");
  ASSERT_FALSE(missing) << "missing file";
  WriteText(data_ / "tenant", "t-1");
  // The file exists by now, yet the remembered absence answers, with the same error text.
  auto again = GetConfig("tenant");
  ASSERT_FALSE(again) << "a missing file is remembered until a restart";
  EXPECT_EQ(again.error().Message(), missing.error().Message());
  EXPECT_EQ(GetIntConfig("tenant", 7), 7);
  // Acts as a restart: only now does the "t-1" written above become visible.
  testing::ResetConfigCache();
  auto v = GetConfig("tenant");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "t-1");
  WriteText(data_ / "tenant", "t-2");
  EXPECT_EQ(*GetConfig("tenant"), "t-1") << "changes by other programs are seen after a restart";

  // This read leaves an absence in the cache. Had SetConfig not replaced it, the read after the
  // write would give 5 again.
  EXPECT_EQ(GetIntConfig("login_timeout", 5), 5);
  ASSERT_TRUE(SetConfig("login_timeout", "9"));
  EXPECT_EQ(GetIntConfig("login_timeout", 5), 9) << "a write replaces a remembered absence";

  ASSERT_TRUE(SetConfig("domain", "q7.example"));
  EXPECT_EQ(ReadAll(data_ / "domain"), "q7.example");
  EXPECT_EQ(Perms(data_ / "domain"), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(data_ / "domain");
  EXPECT_EQ(*GetConfig("domain"), "q7.example") << "served from the cache";

  testing::ResetConfigCache();
  // "t-2" has been on disk since the outside write above; clearing the cache lets it through.
  EXPECT_EQ(*GetConfig("tenant"), "t-2");
}

TEST_F(Settings, IntegerSettingsFallBackToTheDefault) {
  // The whole text must be one integer with at most one sign. A line end, a leading space, the
  // letter O in "6O" and a twenty-digit number beyond the range of long long all give the default
  // 5.
  struct Case {
    const char* content;  // nullptr: no file
    long long want;
  } cases[] = {{"60", 60},  {"60\n", 5}, {" 60", 5}, {"-7", -7}, {"+8", 8},
               {"+-8", 5},  {"-+8", 5},  {"", 5},    {"6O", 5},  {"99999999999999999999", 5},
               {nullptr, 5}};
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own key, since the cache would otherwise repeat the first case's answer.
    const std::string key = "login_timeout_" + std::to_string(i++);
    if (c.content != nullptr) WriteText(data_ / key, c.content);
    EXPECT_EQ(GetIntConfig(key, 5), c.want) << (c.content ? c.content : "(none)");
  }
}

TEST_F(Settings, MissingDataFolderFailsWithoutCaching) {
  // With the folder itself gone, the reads fail for another reason than a missing file inside it.
  fs::remove_all(data_);
  EXPECT_FALSE(GetConfig("tenant"));
  EXPECT_EQ(GetIntConfig("report_status_period", 0), 0);
  auto st = SetConfig("file_protection", "system");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Failed to write file"), std::string::npos)
      << st.error().Message();
  EXPECT_FALSE(GetConfig("file_protection")) << "a failed write caches nothing";
  // The cache is not cleared here, so the read below succeeds only if the earlier failure was not
  // kept.
  fs::create_directories(data_);
  WriteText(data_ / "tenant", "t-1");
  ASSERT_TRUE(GetConfig("tenant")) << "a read without a data folder is not remembered";
  EXPECT_EQ(*GetConfig("tenant"), "t-1");
}

using DeviceStatusTest = AgentState;

TEST_F(DeviceStatusTest, InitUntilLoadedThenTheFileByteForByte) {
  EXPECT_EQ(GetDeviceStatus(), kStatusInit);
  // A failed reload must leave the value in memory as it was.
  EXPECT_FALSE(ReloadDeviceStatus()) << "no file";
  EXPECT_EQ(GetDeviceStatus(), kStatusInit);

  WriteText(data_ / "device_status", "approved\n");
  ASSERT_TRUE(ReloadDeviceStatus());
  EXPECT_EQ(GetDeviceStatus(), "approved\n");
  EXPECT_NE(GetDeviceStatus(), kStatusApproved) << "a trailing line end matches no status";

  ASSERT_TRUE(SetDeviceStatus(kStatusRestricted));
  EXPECT_EQ(GetDeviceStatus(), kStatusRestricted);
  EXPECT_EQ(ReadAll(data_ / "device_status"), "restricted");
  EXPECT_EQ(Perms(data_ / "device_status"), fs::perms::owner_read | fs::perms::owner_write);

  fs::remove_all(data_);
  EXPECT_FALSE(SetDeviceStatus(kStatusRemoved));
  EXPECT_EQ(GetDeviceStatus(), kStatusRestricted) << "a failed write keeps the value";
}

TEST(FlagWatcher, SetGetAndWait) {
  FlagWatcher w;
  EXPECT_FALSE(w.Get(kServerConnected)) << "never set reads false";
  w.Set({kServerConnected, kMasterKeyReady});
  EXPECT_TRUE(w.Get(kServerConnected));
  EXPECT_TRUE(w.Get(kMasterKeyReady));
  w.Unset({kServerConnected});
  EXPECT_FALSE(w.Get(kServerConnected));

  EXPECT_TRUE(w.Wait(kMasterKeyReady, true, nullptr, 0ms)) << "already set";
  // A negative timeout has no limit, but the first read already matches, so this returns without
  // sleeping.
  EXPECT_TRUE(w.Wait(kServerConnected, false, nullptr, -1ms)) << "already has the value";
  EXPECT_FALSE(w.Wait(kServerConnected, true, nullptr, 0ms)) << "zero timeout reads once";
  // 250 ms allows 2 sleeps: reads at about 0, 100 and 200 ms, then false.
  EXPECT_FALSE(w.Wait(kServerConnected, true, nullptr, 250ms));

  // The flag may be set before or after the first read; the wait ends in true in both orders.
  std::thread setter([&] { w.Set({kTenantKeyReceived}); });
  EXPECT_TRUE(w.Wait(kTenantKeyReceived, true, nullptr, -1ms)) << "no limit: waits until set";
  setter.join();

  Context ctx;
  std::thread canceller([&] { ctx.Cancel(); });
  // Nobody sets this flag and there is no time limit, so cancellation is the only way out.
  EXPECT_FALSE(w.Wait(kDeviceStatusReady, true, &ctx, -1ms)) << "cancellation ends the wait";
  canceller.join();
}

TEST(Mutex, TryLockGivesUpAtTheDeadline) {
  Mutex m;
  // Even a zero timeout takes a free mutex, because TryLock tries once before it looks at the
  // clock.
  EXPECT_TRUE(m.TryLock(0ms));
  std::atomic<bool> got{true};
  // Tried from another thread because try_lock on a std::mutex that the calling thread already
  // owns is undefined.
  std::thread other([&] { got = m.TryLock(30ms); });
  other.join();
  EXPECT_FALSE(got);
  m.unlock();
  std::thread again([&] {
    got = m.TryLock(30ms);
    // A std::mutex must be unlocked by the thread that locked it, and must not be destroyed while
    // held.
    if (got) m.unlock();
  });
  again.join();
  EXPECT_TRUE(got);
}

using Critical = AgentState;

TEST_F(Critical, ThreadsExcludeEachOtherAndTheFileLivesWhileHeld) {
  auto lock = NewSystemLock("Q7IdentityAgentDBSync");
  const fs::path file = data_ / "Q7IdentityAgentDBSync";
  const auto running = [] { return false; };
  ASSERT_TRUE(EnterCritical(*lock, 5s, running));
  EXPECT_TRUE(fs::exists(file));
  Status other;
  // The in-process mutex refuses this thread, so the attempt ends without reaching the file lock.
  std::thread t([&] { other = lock->TryLock(50ms); });
  t.join();
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrFileLockIsLocked()));
  ASSERT_TRUE(LeaveCritical(*lock));
  EXPECT_FALSE(fs::exists(file)) << "deleted on release";
  // The same lock object has to work again after its file was deleted. One thread enters and
  // leaves, as the mutex inside requires.
  std::thread u([&] {
    other = EnterCritical(*lock, 5s, running);
    if (other) other = LeaveCritical(*lock);
  });
  u.join();
  EXPECT_TRUE(other);
}

TEST_F(Critical, AnotherProcessHoldingTheLockTimesOutOrAborts) {
  // A byte on ready tells the parent that the child holds the lock; closing release tells the
  // child to let go. Without the first, the parent could get the lock before the child.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner. Codes 1, 2 and 3
  // tell a failed lock, write and unlock apart.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = NewSystemLock("Q7IdentityAgentUserSync");
    if (!held->Lock()) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(held->Unlock() ? 0 : 3);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c;
  // Blocks until the child has the lock. The parent has closed its own write end, so a child that
  // dies early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // A separate object whose mutex is free, so the refusals below come from the file lock held by
  // the child.
  auto lock = NewSystemLock("Q7IdentityAgentUserSync");
  const Context service;  // the caller's stop signal
  const auto stopping = [&] { return service.Cancelled(); };
  // 1000 / 500 + 1 = 3 attempts of 500 ms, so the refusal comes after about 1.5 seconds.
  Status st = EnterCritical(*lock, 1s, stopping);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileLockIsLocked()));
  EXPECT_EQ(st.error().Message(), "file lock is locked");

  std::thread stop([&] { service.Cancel(); });
  // 60 seconds would allow 121 attempts; the stop is noticed before the next one, at most about
  // 500 ms after the cancel.
  st = EnterCritical(*lock, 60s, stopping);
  stop.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrServiceAborted()));

  ::close(release[1]);
  int status = 0;
  // Waiting for the child's exit makes sure its unlock is over before the next attempt; exit code
  // 0 shows that it succeeded.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(EnterCritical(*lock, 1s, [] { return false; }))
      << "free once the other process released it";
  EXPECT_TRUE(LeaveCritical(*lock));
}

using Machine = AgentState;

TEST_F(Machine, CustomPrefixFromTheRegistry) {
  const std::string key = "HKLM\\SOFTWARE\\Velmora\\Q7IdentityAgentCustom";
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no key";
  ASSERT_TRUE(platform::CreateRegistryKey(key));
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "") << "no value";

  ASSERT_TRUE(platform::SetRegistryValue(platform::kCryptographyKey, platform::kMachineGuidValue,
                                         {platform::RegType::kString, "6f1c-guid"}));
  EXPECT_EQ(*GetMachineGuid(), "6f1c-guid");
  ::setenv("Q7_SITE", "lab7", 1);
  // The first two values are the placeholder in different case. The third has an environment
  // variable expanded inside other text. In the last the placeholder is only part of the value, so
  // it is treated as an environment variable and, being unset, stays as written.
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"%velmMachineGuid%", "6f1c-guid"},
               {"%VELMMACHINEGUID%", "6f1c-guid"},
               {"site-%Q7_SITE%-", "site-lab7-"},
               {"x%VELMMACHINEGUID%", "x%VELMMACHINEGUID%"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetRegistryValue(key, "CustomUUIDPrefix",
                                           {platform::RegType::kExpandString, c.value}));
    EXPECT_EQ(GetCustomBiosUUIDPrefix(), c.want) << c.value;
  }
}

TEST_F(Machine, LongComputerNameIsReadWithASecondCall) {
  // 70 characters do not fit the first buffer of 64, which forces the second call.
  const std::string name(70, 'N');
  WriteText(root_ / "computer_name", name);
  auto wide = GetComputerName();
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 70u);
  EXPECT_EQ(*GetComputerNameString(), name);
}

}  // namespace
}  // namespace q7::utils
