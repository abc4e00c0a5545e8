// Faults with the real agent process: killed while it applies a 10,000-user answer, a verifier
// store that no longer opens, a data folder on a full filesystem, and a directory that drops
// its answers half-way, answers garbage, or never answers. Each case checks that the agent
// keeps what it stored, never crashes, and is back in service once the fault is gone, and
// prints one line (what the agent logged, what it kept, how long it took to recover).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/handler/locks.h"
#include "tests/e2e/agent_fixture.h"

namespace q7::e2e {
namespace {

// The large answer. Sanitizer builds (kWaitScale > 1) send fewer users, still more than one
// apply batch: their instrumented directory would take longer to push 10,000 than the agent
// waits on a silent connection, and the answer would be lost with the connection.
constexpr int kUsers = kWaitScale == 1 ? 10'000 : 2'500;
static_assert(static_cast<std::size_t>(kUsers) > handler::internal::kApplyBatch);

constexpr const char* kPassword = "correct horse battery";

using Millis = std::chrono::milliseconds;
// The end of a long log, for a failure message.
std::string Tail(const std::string& log) {
  return log.size() <= 4000 ? log : log.substr(log.size() - 4000);
}

Millis Since(Clock::time_point t) { return std::chrono::duration_cast<Millis>(Clock::now() - t); }

// A program on PATH ("" when there is none).
std::string Which(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// The digest q7-e2e-store-dump prints for a user's salt and verifier.
std::string SrpDigest(const json& user) {
  const std::string srp =
      user["srpSalt"].get<std::string>() + ":" + user["srpVerifier"].get<std::string>();
  return HexEncode(*Sha256(AsBytes(srp)));
}

// The first line of `log` at or after `from` that holds `text`, without its time and source
// fields: what a fault line quotes.
std::string KeyLine(const std::string& log, std::string_view text, std::size_t from = 0) {
  const auto at = log.find(text, from);
  if (at == std::string::npos) return "(not logged)";
  const auto begin = log.rfind('\n', at);
  const auto end = log.find_first_of("\r\n", at);
  std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                end == std::string::npos ? std::string::npos : end - begin - 1);
  const auto msg = line.find("msg=");
  if (msg != std::string::npos) line = line.substr(msg + 4);
  const auto func = line.find(" func=");
  if (func != std::string::npos) line = line.substr(0, func);
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
    line = line.substr(1, line.size() - 2);
  return line;
}

class FaultTest : public AgentFixture {
 protected:
  // Every line the agent logged, rotated copies included (oldest first).
  std::string AllLogs(const fs::path& folder) const {
    // The agent may rotate while this reads: a copy that is renamed away between the listing
    // and its time stamp is skipped (its lines are in the next copy by then).
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!e.path().filename().string().starts_with("service")) continue;
      std::error_code ec;
      const auto t = fs::last_write_time(e.path(), ec);
      if (!ec) files.emplace_back(t, e.path());
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += ReadAll(f.second);
    return all;
  }
  std::size_t Count(const std::string& text, std::string_view what) const {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }
  std::size_t Logged(std::string_view what) const { return Count(AllLogs(Data("log")), what); }

  // The agent started on an initialised device that the directory has approved, connected,
  // with its first synchronisation pass asked for.
  // Ends when the answer to that pass has been applied.
  void StartServing() {
    if (Status() != "approved") WriteAll(Data("device_status"), "init");
    const std::size_t passes = Logged("Sync locally = false");
    const std::size_t answers = Logged("Handle message 'user' done");
    StartAgent();
    ASSERT_TRUE(Eventually(
        [&] {
          return Status() == "approved" && Logged("Sync locally = false") > passes &&
                 Logged("Handle message 'user' done") > answers;
        },
        120s))
        << Tail(ServiceLog());
  }

  // The directory's users u-00000 ... u-09999; one salt and verifier serves them all
  // (computing 10,000 would only slow the test). Returns the answer on channel "user" that
  // hands the agent all of them at once.
  json AddTenThousandUsers() {
    const json first = DirectoryUser("u-00000", "user00000", kPassword);
    for (int i = 0; i < kUsers; ++i) {
      json u = first;
      u["id"] = fmt::format("u-{:05}", i);
      u["username"] = fmt::format("user{:05}", i);
      u["displayName"] = fmt::format("User {}", i);
      users_.push_back(std::move(u));
    }
    AddDirectoryUsers(users_);
    json answer{{"idType", "ID"},
                {"notFound", json::array()},
                {"forbidden", json::array()},
                {"users", json::array()}};
    for (const auto& u : users_) {
      json info = u;
      info.erase("tenant");
      answer["users"].push_back(std::move(info));
    }
    return answer;
  }
  // Pushes the answer to the serving agent and waits until the first users reached a store.
  void PushUntilStoring(const json& answer) {
    Push("user", answer);
    ASSERT_TRUE(Eventually(
        [&] {
          const json v = AgentStatus();
          return v["users"]["random_store"].is_number() &&
                 v["users"]["random_store"].get<int>() > 0;
        },
        60s))
        << "the stores never started filling";
  }

  std::vector<json> users_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(FaultTest, KilledWhileApplyingTenThousandUsersKeepsWholeUsersAndConverges) {
  const json answer = AddTenThousandUsers();
  const auto& users = users_;
  StartServing();
  // The agent is killed as soon as the first users reached a store.
  const auto pushed = Clock::now();
  PushUntilStoring(answer);
  KillAgent();
  const auto filling = Since(pushed);

  // Both stores open. The kill may have come between the two stores' writes of an answer:
  // then users are held by the random-key store only, never by the verifier store alone, and
  // every user the verifier store holds is whole and the same in both.
  const json after_kill = Stores();
  std::size_t half = 0;
  for (const auto& p : StoreProblems(after_kill)) {
    if (p.ends_with(": in the random-key store only")) {
      ++half;
    } else {
      ADD_FAILURE() << p;
    }
  }
  const std::size_t kept = after_kill.value("verifier", json::object()).size();
  ASSERT_GT(kept + half, 0u) << "killed before anything was stored";

  // The restart: the next pass first drops the whole users, as it drops every stored user
  // without a local account (none of these has one), then asks the directory about the
  // half-stored ones and applies the answer. Then exactly those are stored, each whole in both
  // stores and the directory's.
  const auto restarted = Clock::now();
  StartServing();
  const auto recovered = Since(restarted);
  StopAgentCleanly();
  const json stores = Stores();
  EXPECT_EQ(StoreProblems(stores), std::vector<std::string>{});
  EXPECT_EQ(stores["verifier"].size(), half);
  std::size_t differing = 0;
  for (const auto& [id, row] : stores["verifier"].items()) {
    const json& d = users.at(static_cast<std::size_t>(std::stoi(id.substr(2))));
    if (row["username"] != d["username"] || row["displayName"] != d["displayName"] ||
        row["srp"] != SrpDigest(d) || row["version"] != d["version"]) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);

  std::cout
      << fmt::format(
             "[fault] SIGKILL while applying {} users ({} ms after the answer): the restart "
             "logged \"{}\" and \"{}\"; kept {} whole users (then dropped by the pass: no local "
             "account), {} held by the random-key store only were asked again; {} users whole in "
             "both stores {} ms after the restart\n",
             kUsers, filling.count(), KeyLine(AllLogs(Data("log")), "Verifier db ready"),
             KeyLine(AllLogs(Data("log")), "Sync locally = false"), kept, half,
             stores["verifier"].size(), recovered.count())
      << std::flush;
}

// A stop (SIGTERM) in the middle of the apply ends it between whole users: the agent exits
// with status 0 without running out of its stop grace, and no user is left half-stored.
TEST_F(FaultTest, StoppedWhileApplyingTenThousandUsersEndsInTimeAndKeepsWholeUsers) {
  const json answer = AddTenThousandUsers();
  StartServing();
  PushUntilStoring(answer);
  if (HasFatalFailure()) return;
  const auto [took, code] = StopAgent();
  EXPECT_EQ(code, 0);
  const std::string log = AllLogs(Data("log"));
  EXPECT_EQ(Count(log, "stopping service timeout"), 0u) << Tail(log);
  const json stores = Stores();
  EXPECT_EQ(StoreProblems(stores), std::vector<std::string>{});

  std::cout << fmt::format(
                   "[fault] SIGTERM while applying {} users: the agent exited with status {} "
                   "{} ms after the signal, logged \"{}\"; {} users whole in both stores, none "
                   "half-stored\n",
                   kUsers, code, took.count(), KeyLine(log, "ended early, service is stopping"),
                   stores.value("verifier", json::object()).size())
            << std::flush;
}

// ---------------------------------------------------------------------------------------------

// An answer that renames users, the agent killed (SIGKILL) at a random point while applying
// it, then started again: every user ends on its own account (the same SID) under the
// directory's name, and none is dropped. Three groups of three users with accounts: the first
// and last swap names in a cycle (each takes the name of a user listed after it), the middle
// one takes fresh names; the groups are spread over an answer padded with users that have no
// account (the next pass drops those again), so the apply lasts long enough to be killed
// inside. A first round, not killed, measures how long the apply takes; the kill rounds
// (Q7_RENAME_KILL_ROUNDS, default 4) each kill at a random point of that span.
TEST_F(FaultTest, KilledAtRandomPointsOfAnAnswerWithRenamesEveryUserKeepsItsAccount) {
  int rounds = 4;
  if (const char* r = std::getenv("Q7_RENAME_KILL_ROUNDS"); r != nullptr) rounds = std::atoi(r);
  const auto id = [](int g, int j) { return fmt::format("r-{}-{}", g, j); };
  // The name of user (g, j) in round k.
  const auto name = [](int g, int j, int k) {
    return g == 1 ? fmt::format("g1u{}r{}", j, k) : fmt::format("g{}n{}", g, (j + k) % 3);
  };
  std::map<std::string, std::string> sids;
  std::map<std::string, json> records;
  for (int g = 0; g < 3; ++g) {
    for (int j = 0; j < 3; ++j) {
      AddLocalAccount(name(g, j, 0), false, true);
      sids[id(g, j)] = Account(name(g, j, 0))->sid;
      records[id(g, j)] = DirectoryUser(id(g, j), name(g, j, 0), kPassword);
      Control("POST", "/users", records[id(g, j)]);
    }
  }
  constexpr int padding = 200;
  std::vector<json> pad;
  for (int i = 0; i < padding; ++i) {
    json u = records[id(0, 0)];
    u.erase("tenant");
    u["id"] = fmt::format("pad-{:05}", i);
    u["username"] = fmt::format("pad{:05}", i);
    pad.push_back(std::move(u));
  }
  StartServing();
  StopAgentCleanly();

  std::mt19937 random(std::random_device{}());
  Millis apply{0};
  std::vector<std::string> lines;
  for (int k = 1; k <= rounds + 1; ++k) {
    SCOPED_TRACE(fmt::format("round {}", k));
    const bool killed = k > 1;
    // The directory renames the users while the agent is down, and keeps its answers to
    // itself until the pushed answer below was applied or killed.
    json answer{{"idType", "ID"},
                {"notFound", json::array()},
                {"forbidden", json::array()},
                {"users", json::array()}};
    const std::size_t at[] = {0, pad.size() / 2, pad.size()};
    std::size_t next_pad = 0;
    for (int g = 0; g < 3; ++g) {
      while (next_pad < at[g]) answer["users"].push_back(pad[next_pad++]);
      for (int j = 0; j < 3; ++j) {
        json& rec = records[id(g, j)];
        rec["username"] = name(g, j, k);
        rec["version"] = k + 1;
        Control("POST", "/users", rec);
        json info = rec;
        info.erase("tenant");
        answer["users"].push_back(std::move(info));
      }
    }
    Misbehave("silent", {"user"});
    const std::size_t passes = Logged("Sync locally = false");
    const std::size_t applied = Logged("Handle message 'user' done");
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return Logged("Sync locally = false") > passes; }, 60s))
        << Tail(ServiceLog());
    const auto pushed = Clock::now();
    Push("user", answer);
    Millis delay{0};
    if (killed) {
      delay = Millis(std::uniform_int_distribution<long long>(0, apply.count() * 6 / 5)(random));
      std::this_thread::sleep_for(delay);
      KillAgent();
    } else {
      ASSERT_TRUE(Eventually([&] { return Logged("Handle message 'user' done") > applied; }, 120s));
      apply = Since(pushed);
      StopAgentCleanly();
    }
    const std::size_t finished_before = Logged("account renames an earlier pass left");
    Misbehave("none");
    StartServing();
    StopAgentCleanly();
    const bool finished = Logged("account renames an earlier pass left") > finished_before;

    const json stores = Stores();
    EXPECT_EQ(StoreProblems(stores), std::vector<std::string>{});
    EXPECT_EQ(stores["verifier"].size(), 9u) << stores["verifier"].dump();
    for (int g = 0; g < 3; ++g) {
      for (int j = 0; j < 3; ++j) {
        const auto account = Account(name(g, j, k));
        ASSERT_TRUE(account) << id(g, j) << " has no account " << name(g, j, k);
        EXPECT_EQ(account->sid, sids[id(g, j)])
            << name(g, j, k) << " is not " << id(g, j) << "'s account";
        ASSERT_TRUE(stores["verifier"].contains(id(g, j))) << id(g, j) << " was dropped";
        EXPECT_EQ(stores["verifier"][id(g, j)]["username"], name(g, j, k));
      }
    }
    lines.push_back(
        killed ? fmt::format("killed {} ms after the answer; renames finished at the restart: {}",
                             delay.count(), finished ? "yes" : "no")
               : fmt::format("not killed; the apply took {} ms", apply.count()));
    if (HasFailure()) break;
  }
  std::cout << fmt::format("[fault] answers with renames of 9 users among {} ({} kill rounds):\n",
                           padding + 9, rounds);
  for (const auto& l : lines) std::cout << "  " << l << "\n";
  std::cout << std::flush;
}

// ---------------------------------------------------------------------------------------------

// The agent ended after the device was removed but before the credential stores were wiped
// (the wipe could not have its lock, or the process was killed): the next start wipes them.
TEST_F(FaultTest, RemovedDeviceWhoseStoresStillHoldUsersIsWipedAtTheNextStart) {
  AddLocalAccount("ada", false, true);
  Control("POST", "/users", DirectoryUser("a-1", "ada", kPassword));
  StartServing();
  StopAgentCleanly();
  ASSERT_EQ(Stores()["verifier"].size(), 1u);
  WriteAll(Data("device_status"), "removed");
  StartAgent();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(Data("data/verifier.db")); }, 30s))
      << Tail(ServiceLog());
  StopAgentCleanly();
  // Both tables of the random-key store are emptied too: the sealed r key is gone with them.
  const json stores = Stores();
  EXPECT_NE(stores.value("error", std::string()).find("sealed r key"), std::string::npos)
      << stores.dump();
  EXPECT_TRUE(LogHas("but the credential stores hold users: wipe them"));
}

TEST_F(FaultTest, CorruptVerifierStoreIsRebuiltAndFilledAgain) {
  AddLocalAccount("ada", false, true);
  Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
  StartServing();
  ASSERT_TRUE(Eventually([&] { return Logged("Insert 'ada' into db done") == 1; }, 60s))
      << Tail(ServiceLog());
  StopAgentCleanly();
  const json before = Stores();
  ASSERT_TRUE(before["verifier"].contains("u-ada")) << before.dump();

  // The file is overwritten with bytes that are no database.
  const fs::path file = Data("data/verifier.db");
  const auto size = fs::file_size(file);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uintmax_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 131 % 251));
  }
  const std::size_t from = AllLogs(Data("log")).size();
  const auto started = Clock::now();
  StartAgent();
  // (Asked about by name and, held by the random-key store alone after the rebuild, by id.)
  ASSERT_TRUE(Eventually([&] { return Logged("Insert 'ada' into db done") >= 2; }, 60s))
      << Tail(ServiceLog());
  const auto recovered = Since(started);
  const std::string log = AllLogs(Data("log")).substr(from);
  EXPECT_EQ(Count(log, "Unable to init verifier db ("), 4u)
      << log;  // three attempts, then the summary
  EXPECT_EQ(Count(log, "initializeVerifierDb failed, remove db file directly and wait to rebuild"),
            1u);
  EXPECT_EQ(Count(log, "recover verifier db success"), 1u);
  EXPECT_EQ(Count(log, "Verifier db ready"), 1u);
  // The sign-in works from the rebuilt store.
  const auto signin = SignIn("ada", kPassword);
  EXPECT_EQ(signin.status, 0) << signin.err;
  StopAgentCleanly();
  const json after = Stores();
  EXPECT_EQ(StoreProblems(after), std::vector<std::string>{});
  EXPECT_EQ(after["verifier"]["u-ada"], before["verifier"]["u-ada"]);
  EXPECT_EQ(after["random"]["u-ada"], before["random"]["u-ada"]);

  std::cout << fmt::format(
                   "[fault] corrupt data/verifier.db: logged \"{}\" then \"{}\"; kept the device "
                   "status, keys and random-key store, the rebuilt store refilled with the user in "
                   "{} ms from start\n",
                   KeyLine(log, "Unable to init verifier db ("),
                   KeyLine(log, "recover verifier db success"), recovered.count())
            << std::flush;
}

// ---------------------------------------------------------------------------------------------

// The agent runs in a mount namespace of its own in which its data folder is a small tmpfs
// holding a copy of the installed folder; the test's side of the machine never sees that
// mount, and it goes away with the agent. The test reads the folder through /proc/PID/root.
class FullDiskTest : public FaultTest {
 protected:
  static constexpr int kNoMount = 77;

  void StartAgentOnSmallFilesystem() {
    const std::string unshare = Which("unshare");
    if (unshare.empty() || Which("fallocate").empty() || Which("nsenter").empty()) return;
    const fs::path copy = root_.Path() / "data-copy";
    const std::string script =
        "set -e\n"
        "data=\"$1\"; copy=\"$2\"; agent=\"$3\"\n"
        "cp -a \"$data/.\" \"$copy/\"\n"
        "mount -t tmpfs -o size=512k,mode=0755 q7-small \"$data\" || exit " +
        std::to_string(kNoMount) +
        "\n"
        "cp -a \"$copy/.\" \"$data/\"\n"
        "rm -rf \"$copy\"\n"
        // Room for the log that a full disk cannot take away: its blocks are allocated now.
        ": >> \"$data/log/service.log\"\n"
        "fallocate -n -l 160K \"$data/log/service.log\"\n"
        "exec \"$agent\"\n";
    fs::create_directories(copy);
    agent_ = bp::child(Which("unshare"), "--mount", "--propagation", "private", "sh", "-c", script,
                       "sh", Data().string(), copy.string(), Q7_AGENT,
                       bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                       bp::std_out > (root_.Path() / "ns.out").string(),
                       bp::std_err > (root_.Path() / "ns.err").string());
  }
  fs::path Inside(const fs::path& p) const {
    return fs::path("/proc") / std::to_string(agent_.id()) / "root" / p.relative_path();
  }
  std::string LogInside() const { return ReadAll(Inside(Data("log/service.log"))); }
  json StoresInside() {
    return Stores(
        {Which("nsenter"), "--mount=/proc/" + std::to_string(agent_.id()) + "/ns/mnt", "--"});
  }
};

TEST_F(FullDiskTest, FullDataFolderLogsFailuresKeepsTheStoresAndRecovers) {
  AddLocalAccount("ada", false, true);
  AddLocalAccount("bob", false, true);
  Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
  WriteAll(Data("device_status"), "init");
  StartAgentOnSmallFilesystem();
  if (!agent_.valid()) GTEST_SKIP() << "unshare, nsenter or fallocate is missing";
  std::this_thread::sleep_for(300ms);
  if (!agent_.running() && agent_.exit_code() == kNoMount) {
    GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
  }
  ASSERT_TRUE(Eventually([&] { return Count(LogInside(), "Insert 'ada' into db done") == 1; }, 30s))
      << ReadAll(root_.Path() / "ns.err") << "running " << agent_.running() << " "
      << Inside(Data("log/service.log")) << "\n"
      << LogInside();
  const json before = StoresInside();
  ASSERT_EQ(StoreProblems(before), std::vector<std::string>{});
  ASSERT_TRUE(before["verifier"].contains("u-ada"));

  // The disk fills up.
  const fs::path filler = Inside(Data("filler"));
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  // The directory changes both users: nothing of it can be stored now.
  const std::size_t from = LogInside().size();
  json ada = Control("GET", "/users?id=u-ada");
  ada["displayName"] = "Ada King";
  ada["version"] = 2;
  Control("POST", "/users", ada);
  Control("POST", "/users", DirectoryUser("u-bob", "bob", kPassword));
  ASSERT_TRUE(Eventually(
      [&] { return Count(LogInside().substr(from), "Handle message 'user' done") >= 2; }, 30s))
      << LogInside().substr(from);
  std::string log = LogInside().substr(from);
  EXPECT_NE(log.find("fail to insert into "), std::string::npos) << log;
  EXPECT_TRUE(agent_.running());
  // Everything stored before is still there and whole; the user still signs in.
  const json full = StoresInside();
  EXPECT_EQ(StoreProblems(full), std::vector<std::string>{});
  EXPECT_EQ(full["verifier"]["u-ada"], before["verifier"]["u-ada"]);
  EXPECT_EQ(full["random"]["u-ada"], before["random"]["u-ada"]);
  const auto signin = SignIn("ada", kPassword);
  EXPECT_EQ(signin.status, 0) << signin.err;

  // Room again: the next change is stored.
  fs::remove(filler);
  const auto freed = Clock::now();
  ada["version"] = 3;
  Control("POST", "/users", ada);
  json bob = Control("GET", "/users?id=u-bob");
  bob["version"] = 2;
  Control("POST", "/users", bob);
  ASSERT_TRUE(Eventually(
      [&] { return Count(LogInside().substr(from), "Insert 'bob' into db done") == 1; }, 30s))
      << LogInside().substr(from);
  const auto recovered = Since(freed);
  ASSERT_TRUE(Eventually(
      [&] { return Count(LogInside().substr(from), "Insert 'ada' into db done") >= 1; }));
  const json after = StoresInside();
  EXPECT_EQ(StoreProblems(after), std::vector<std::string>{});
  EXPECT_EQ(after["verifier"]["u-ada"]["displayName"], "Ada King");
  EXPECT_TRUE(after["verifier"].contains("u-bob"));
  log = LogInside().substr(from);
  EXPECT_TRUE(agent_.running());

  std::cout << fmt::format(
                   "[fault] data folder on a full 512 KiB tmpfs: logged \"{}\"; kept both stores "
                   "unchanged (the user still signed in), no crash; stored the next change {} ms "
                   "after space returned\n",
                   KeyLine(log, "fail to insert into "), recovered.count())
            << std::flush;
  StopAgentCleanly();
}

// ---------------------------------------------------------------------------------------------

TEST_F(FaultTest, MisbehavingDirectoryIsRetriedWithBackOffAndServedAgainOnceItBehaves) {
  AddLocalAccount("ada", false, true);
  Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
  StartServing();
  const std::size_t meta_asked = Received("deviceMetaKey");

  struct Case {
    const char* mode;
    const char* what;
    const char* key;       // the agent's key message for it
    std::size_t failures;  // failed preparations to see before the directory behaves again
  };
  const Case cases[] = {
      {"cut", "the directory drops the connection in the middle of its answer",
       "getInitInfo failed: ", 2},
      {"garbage", "the directory answers garbage", "fail to load message json", 2},
      {"silent", "the directory never answers",
       "getInitInfo failed: device status is not ready in time", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::size_t from = AllLogs(Data("log")).size();
    const auto since = [&] { return AllLogs(Data("log")).substr(from); };
    const std::size_t served = Logged("Sync locally = false");
    // The device-status answer misbehaves; the live connection drops so that the agent asks.
    Misbehave(c.mode, {"deviceStatus"});
    Control("POST", "/drop", json{{"device", device_}});
    ASSERT_TRUE(
        Eventually([&] { return Count(since(), "getInitInfo failed: ") >= c.failures; }, 60s))
        << since();
    EXPECT_TRUE(agent_.running());
    Misbehave("none");
    const auto behaving = Clock::now();
    ASSERT_TRUE(Eventually([&] { return Logged("Sync locally = false") > served; }, 30s))
        << since();
    const auto recovered = Since(behaving);

    // The back-off grew with each failure (0 s before the first attempt, then 1 s, 3 s).
    const std::string log = since();
    const auto s1 = log.find("sleep 1s");
    EXPECT_NE(s1, std::string::npos) << log;
    if (c.failures >= 2) {
      EXPECT_NE(log.find("sleep 3s", s1), std::string::npos) << log;
    }
    EXPECT_NE(log.find(c.key), std::string::npos) << log;
    // Served again: approved, the same keys and store (no new master key, no rebuild).
    EXPECT_EQ(Status(), "approved");
    EXPECT_EQ(Received("deviceMetaKey"), meta_asked);
    EXPECT_EQ(Count(log, "recover verifier db"), 0u);

    std::cout << fmt::format(
                     "[fault] {}: logged \"{}\" and backed off ({}); kept status approved, master "
                     "key and stores (not asked again, not rebuilt); served again {} ms after the "
                     "directory behaved\n",
                     c.what, KeyLine(log, c.key), c.failures >= 2 ? "sleep 1s, 3s" : "sleep 1s",
                     recovered.count())
              << std::flush;
  }
  const auto signin = SignIn("ada", kPassword);
  EXPECT_EQ(signin.status, 0) << signin.err;
  StopAgentCleanly();
}

}  // namespace
}  // namespace q7::e2e
