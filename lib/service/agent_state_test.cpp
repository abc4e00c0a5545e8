// The state keeper on a host whose file writes are cut one after another, the way a crash or
// a full disk cuts them: whichever write fails, the record a fresh reader finds is the last
// one written whole, never a torn one and never none once one was written.
#include "lib/service/agent_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/crypto/master_key.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/flag_watcher.h"
#include "platform/files.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"
#include "platform/testing/temp_host_root.h"
#include "platform/testing/write_fault_host.h"

namespace q7::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A keeper with flags of its own (none raised, so the verifier store is never counted).
struct OwnKeeper {
  utils::FlagWatcher flags;
  crypto::Protector master;  // never set: no master key
  crypto::MasterKeyHolder master_key{master};
  StateKeeper keeper{flags, master_key, [] { return db::VerifierDb(); }, db::DBCritical()};
};

// Keeps every whole-file write made through it, in order.
class RecordingHost final : public platform::ForwardingHost {
 public:
  explicit RecordingHost(platform::Host& target)
      : ForwardingHost(target), files_(target.files(), written) {}
  platform::Files& files() override { return files_; }
  std::vector<std::string> written;

 private:
  class Recorder final : public platform::ForwardingFiles {
   public:
    Recorder(platform::Files& target, std::vector<std::string>& out)
        : ForwardingFiles(target), out_(out) {}
    Status WriteFileAtomic(const fs::path& f, std::string_view d, unsigned m) override {
      out_.emplace_back(d);
      return ForwardingFiles::WriteFileAtomic(f, d, m);
    }

   private:
    std::vector<std::string>& out_;
  };
  Recorder files_;
};

// A session's life as the service tells the keeper about it.
void Life(StateKeeper& k, const fs::path& file) {
  k.Begin(file);
  k.SetService(kServiceRunning);
  k.Dialing("directory.example:8443");
  k.Attempt(kAttemptFailed, "dial tcp: connection refused");
  k.Waiting(1, 2s);
  k.Dialing("directory.example:8443");
  k.Attempt(kAttemptConnected);
  k.SetSession(kSessionConnected);
  k.End();
}

// The record without its clock readings, which differ from run to run.
AgentState Timeless(AgentState s) {
  s.startedAt = s.updatedAt = s.nextAttemptAt = s.lastAttempt.time = 0;
  return s;
}

TEST(StateKeeperWriteFaults, AFailedWriteLeavesTheLastWholeRecord) {
  platform::testing::TempHostRoot root("state_faults");
  const fs::path file = root.Path() / "agent_state.json";

  std::vector<std::string> records;
  {
    RecordingHost recording(root.Host());
    const platform::testing::ScopedDefaultHost chosen(recording);
    OwnKeeper own;
    Life(own.keeper, file);
    records = recording.written;
  }
  ASSERT_GE(records.size(), 4u) << "the life writes the record at each step";

  for (std::size_t cut = 0; cut < records.size(); ++cut) {
    SCOPED_TRACE("writes let through: " + std::to_string(cut));
    fs::remove(file);
    {
      platform::testing::WriteFaultHost faulty(root.Host());
      const platform::testing::ScopedDefaultHost chosen(faulty);
      faulty.FailWritesAfter(static_cast<long>(cut));
      OwnKeeper own;
      Life(own.keeper, file);
      EXPECT_GT(faulty.WritesSeen(), static_cast<long>(cut)) << "the keeper kept trying";
    }
    // What a status view started afterwards finds, through a host of its own.
    platform::SimulatedHost fresh(root.Path());
    const platform::testing::ScopedDefaultHost reader(fresh);
    auto found = ReadAgentState(file);
    ASSERT_TRUE(found) << found.error().Message();
    if (cut == 0) {
      EXPECT_FALSE(*found) << "nothing was ever written whole";
      continue;
    }
    ASSERT_TRUE(*found);
    auto expected = DecodeAgentState(records[cut - 1]);
    ASSERT_TRUE(expected);
    EXPECT_EQ(Timeless(**found), Timeless(*expected));
  }
}

}  // namespace
}  // namespace q7::service
