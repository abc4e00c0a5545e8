// The three stores on real database files in a temporary host root.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "lib/crypto/cipher.h"
#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/engine_error.h"
#include "lib/db/engine_heap.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/syslock.h"
#include "lib/utils/testing/reset.h"
#include "platform/testing/temp_host_root.h"

namespace q7::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Stores : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ / "ProgramData" / "Velmora" / "Q7IdentityAgent";
    fs::create_directories(data_ / "data");
    utils::testing::ResetConfigCache();
  }

  // A Protector holding a fresh random key of `n` bytes.
  static void MakeKey(crypto::Protector& p, std::size_t n = 96) {
    std::vector<std::uint8_t> k(n);
    ASSERT_TRUE(crypto::RandomBytes(k));
    ASSERT_TRUE(p.Set(k));
  }

  // (name, declared type, not null, primary key) of each column, in table order.
  static std::vector<std::string> Columns(const fs::path& file, std::string_view table,
                                          std::string_view key_hex = {}) {
    std::string text = file.string();
    if (!key_hex.empty()) text += "?_key=" + std::string(key_hex);
    auto db = Database::Open(text);
    EXPECT_TRUE(db) << db.error().Message();
    std::vector<std::string> out;
    auto st = (*db)->Query(
        fmt::format("SELECT name, type, \"notnull\", pk FROM pragma_table_info('{}')", table), {},
        [&](Stmt& s) -> Status {
          out.push_back(fmt::format("{} {} {} {}", s.ColumnText(0), s.ColumnText(1),
                                    s.ColumnInt64(2), s.ColumnInt64(3)));
          return {};
        });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  static UserCtx User(std::string id, std::string name) {
    UserCtx u;
    u.UserID = std::move(id);
    u.Username = std::move(name);
    u.DisplayName = "Display " + u.Username;
    u.HashType = "pbkdf2-sha256";
    u.HashMeta = "iterations=1000";
    u.SrpVerifier = "abcdef";
    u.SrpSalt = "0011";
    u.UserStatus = "Active";
    u.UID = 1001;
    u.GID = 1002;
    u.TOTPKey = "totp";
    u.Privilege = "admin";
    u.Version = 7;
    return u;
  }

  platform::testing::TempHostRoot host_{"db"};
  const fs::path& root_ = host_.Path();
  fs::path data_;
};

TEST_F(Stores, SchemasHaveTheStoredColumnsInOrder) {
  randomDb rdb;
  ASSERT_TRUE(rdb.InitWithPath((data_ / "random.db").string()));
  activityDb adb;
  ASSERT_TRUE(adb.InitWithPath((data_ / "activity.db").string()));
  EXPECT_EQ(
      Columns(data_ / "random.db", "user"),
      (std::vector<std::string>{"userid TEXT 1 1", "username TEXT 1 0", "fullname TEXT 0 0",
                                "pw_dirty INTEGER 1 0", "hash_type TEXT 1 0", "hash_meta TEXT 1 0",
                                "status INTEGER 1 0", "last_login INTEGER 1 0"}));
  EXPECT_EQ(Columns(data_ / "random.db", "random"),
            (std::vector<std::string>{"userid TEXT 1 1", "value BLOB 1 0", "type INTEGER 1 0",
                                      "algo TEXT 1 0"}));
  EXPECT_EQ(
      Columns(data_ / "activity.db", "activity_cache"),
      (std::vector<std::string>{"id INTEGER 0 1", "level INTEGER 1 0", "log_time TIMESTAMP 1 0",
                                "actor TEXT 1 0", "event TEXT 1 0", "display_args JSON 1 0"}));
  EXPECT_EQ(fs::status(data_ / "random.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Opening again over the existing schema works (every statement is IF NOT EXISTS).
  randomDb again;
  EXPECT_TRUE(again.InitWithPath((data_ / "random.db").string()));
}

// ---- verifier store, "agent" mode ----

TEST_F(Stores, AgentModeFileIsEncryptedWithTheHexKeyAsPassphrase) {
  crypto::Protector key;
  MakeKey(key, 32);
  auto hex = key.NewHexString();
  ASSERT_TRUE(hex);
  const std::string hex_text(*hex);
  key.DestroyHexString();

  auto vdb = std::make_shared<verifierDb>(
      utils::ProcessSettings());  // no "file_protection" setting: agent mode
  ASSERT_TRUE(vdb->Init(key));
  const fs::path file = data_ / "data" / "verifier.db";
  EXPECT_EQ(vdb->Path(), file.string()) << "the path never carries the key";
  ASSERT_TRUE(vdb->Insert(std::vector<UserCtx>{User("u1", "alice")}));

  {
    // The engine's memory comes from the locked heap that wipes every block it frees (the
    // store's reads move its counters), and the cipher's per-allocation locking stays off.
    auto db = Database::Open(file.string() + "?_key=" + hex_text);
    ASSERT_TRUE(db);
    EngineHeap* heap = InstalledEngineHeap();
    ASSERT_NE(heap, nullptr);
    std::string on;
    ASSERT_TRUE((*db)->Query("PRAGMA cipher_memory_security", {}, [&](Stmt& s) -> Status {
      on = s.ColumnText(0);
      // Everything the engine holds, this running statement included, is the heap's.
      EXPECT_GT(heap->GetStats().bytes_in_use, 0u);
      EXPECT_EQ(static_cast<std::size_t>(sqlite3_memory_used()), heap->GetStats().bytes_in_use);
      return {};
    }));
    EXPECT_EQ(on, "0");
  }
  EXPECT_EQ(Columns(file, "user_table", hex_text),
            (std::vector<std::string>{
                "userid TEXT 1 1", "username TEXT 1 0", "display_name TEXT 1 0",
                "hash_type TEXT 0 0", "hash_meta TEXT 0 0", "srp_verifier TEXT 1 0",
                "srp_salt TEXT 1 0", "user_status TEXT 1 0", "uid INTEGER 0 0", "gid INTEGER 0 0",
                "totp_key TEXT 0 0", "privilege TEXT 0 0", "version INTEGER 0 0"}));

  // The system's own SQLCipher shell opens it with the passphrase, and not without.
  auto shell = [&](const std::string& script) {
    const fs::path in = root_ / "script.sql";
    std::ofstream(in) << script;
    std::string cmd = fmt::format("sqlcipher '{}' < '{}' 2>&1", file.string(), in.string());
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 256> buf;
      while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
      ::pclose(p);
    }
    fs::remove(in);
    return out;
  };
  std::string with_key = shell(fmt::format(
      "PRAGMA key = \"{}\";\nSELECT userid || '|' || username FROM user_table;\n", hex_text));
  EXPECT_NE(with_key.find("u1|alice"), std::string::npos) << with_key;
  std::string without = shell("SELECT count(*) FROM user_table;\n");
  EXPECT_EQ(without.find("u1"), std::string::npos);
  EXPECT_NE(without.find("not a database"), std::string::npos) << without;
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(file)), {})
                .find("SQLite format 3"),
            std::string::npos);

  // Reopening with another key fails clearly and leaves the file as it was.
  crypto::Protector other;
  MakeKey(other, 32);
  auto wrong = std::make_shared<verifierDb>(utils::ProcessSettings());
  auto st = wrong->Init(other);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not a database"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(wrong->Initialized());
  auto again = std::make_shared<verifierDb>(utils::ProcessSettings());
  ASSERT_TRUE(again->Init(key));
  auto got = again->GetByUserID("u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, User("u1", "alice"));
}

TEST_F(Stores, VerifierReplaceLookupsAndDeletes) {
  crypto::Protector key;
  MakeKey(key);
  verifierDb vdb(utils::ProcessSettings());
  ASSERT_TRUE(vdb.InitWithPath(key, (data_ / "v.db").string()));

  ASSERT_TRUE(vdb.Insert(std::vector<UserCtx>{User("u1", "Alice"), User("u2", "bob")}));
  // A username equal in another letter case replaces that other row.
  ASSERT_TRUE(vdb.Insert(std::vector<UserCtx>{User("u3", "ALICE")}));
  std::vector<UserCtx> all;
  ASSERT_TRUE(vdb.ListUsers(all));
  std::vector<std::string> ids;
  for (const auto& u : all) ids.push_back(u.UserID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"u2", "u3"}));

  for (std::string_view missing : {"u1", "nobody", ""}) {
    auto r = vdb.GetByUserID(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(r.error().Is(ErrUserNotFound())) << missing;
  }
  // A quote in a value is data, never SQL.
  auto odd = User("x' OR '1'='1", "o'brien");
  ASSERT_TRUE(vdb.Insert(std::vector<UserCtx>{odd}));
  auto got = vdb.GetByUserID("x' OR '1'='1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, odd);

  ASSERT_TRUE(vdb.Delete(std::vector<UserCtx>{User("u2", "")}));
  EXPECT_FALSE(vdb.GetByUserID("u2"));
  ASSERT_TRUE(vdb.DeleteAll());
  all.clear();
  ASSERT_TRUE(vdb.ListUsers(all));
  EXPECT_TRUE(all.empty());
  auto empty = vdb.GetByUserID("u3");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrUserNotFound()));
}

TEST_F(Stores, VerifierSharedBetweenThreads) {
  crypto::Protector key;
  MakeKey(key);
  verifierDb vdb(utils::ProcessSettings());
  ASSERT_TRUE(vdb.InitWithPath(key, (data_ / "v.db").string()));
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = fmt::format("t{}-{}", t, i);
        if (!vdb.Insert(std::vector<UserCtx>{User(id, id)})) ++failures;
        if (!vdb.GetByUserID(id)) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  std::vector<UserCtx> all;
  ASSERT_TRUE(vdb.ListUsers(all));
  EXPECT_EQ(all.size(), 200u);
}

// ---- random store ----

TEST_F(Stores, RandomStoreUsersAndKeys) {
  randomDb rdb;
  ASSERT_TRUE(rdb.InitWithPath((data_ / "random.db").string()));
  RandomDbUserCtx a{"id-a",          "Alice",        "Alice Liddell",     true,
                    "pbkdf2-sha256", "iterations=9", UserStatus::kActive, 111};
  RandomDbUserCtx b{"id-b", "bob", "Bob Builder", false, "h", "m", UserStatus::kStaged, 0};
  ASSERT_TRUE(rdb.InsertUser(std::vector{a, b}));

  // An existing row keeps its last_login; the rest is replaced.
  RandomDbUserCtx a2 = a;
  a2.FullName = "Alice L.";
  a2.LastLogin = 999;
  a2.SetStatus("PasswordExpired");
  ASSERT_TRUE(rdb.InsertUser(std::vector{a2}));
  RandomDbUserCtx out;
  ASSERT_TRUE(rdb.GetUser("id-a", "", out));
  EXPECT_EQ(out.FullName, "Alice L.");
  EXPECT_EQ(out.LastLogin, 111);
  EXPECT_EQ(out.Status, UserStatus::kPasswordExpired);
  ASSERT_TRUE(rdb.GetUser("", "ALICE", out));  // by name, any letter case
  EXPECT_EQ(out.UserID, "id-a");

  auto none = rdb.GetUser("", "", out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "need to specify userID or username");
  auto missing = rdb.GetUser("id-z", "", out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrUserNotFound()));

  // Keys: type 1 missing, then present; type 2 by username or full name in any case.
  auto no_master = rdb.RandomKeyByMaster();
  ASSERT_FALSE(no_master);
  EXPECT_TRUE(no_master.error().Message().starts_with(
      "failed to find key, sql 'SELECT value FROM random WHERE type = 1;' ("))
      << no_master.error().Message();
  EXPECT_TRUE(no_master.error().Is(ErrNoRows()));
  const Bytes master{1, 2, 3}, user_key{4, 5};
  ASSERT_TRUE(rdb.PutRandomKey("master", master, EncType::kMaster, "aes-gcm"));
  ASSERT_TRUE(rdb.PutRandomKey("id-b", user_key, EncType::kUser, "aes-gcm"));
  EXPECT_EQ(rdb.RandomKeyByMaster().value_or(Bytes{}), master);
  EXPECT_EQ(rdb.RandomKeyByUser("BOB").value_or(Bytes{}), user_key);
  EXPECT_EQ(rdb.RandomKeyByUser("bob builder").value_or(Bytes{}), user_key);
  EXPECT_FALSE(rdb.RandomKeyByUser("alice"));
  // The lookups keep their statements compiled: a replaced key is still read afresh.
  const Bytes master2{9, 9};
  ASSERT_TRUE(rdb.PutRandomKey("master", master2, EncType::kMaster, "aes-gcm"));
  EXPECT_EQ(rdb.RandomKeyByMaster().value_or(Bytes{}), master2);

  // DeleteUser removes the user's row and its key together.
  ASSERT_TRUE(rdb.DeleteUser("id-b"));
  EXPECT_TRUE(rdb.GetUser("id-b", "", out).error().Is(ErrUserNotFound()));
  EXPECT_FALSE(rdb.RandomKeyByUser("bob"));
  EXPECT_TRUE(rdb.RandomKeyByMaster());

  ASSERT_TRUE(rdb.DeleteAllUsers());
  std::vector<RandomDbUserCtx> users;
  ASSERT_TRUE(rdb.ListUsers(users));
  EXPECT_TRUE(users.empty());
  EXPECT_FALSE(rdb.RandomKeyByMaster());
}

TEST_F(Stores, StatusTextMapping) {
  const std::pair<std::string_view, UserStatus> cases[] = {
      {"Staged", UserStatus::kStaged},
      {"Active", UserStatus::kActive},
      {"Disabled", UserStatus::kDisabled},
      {"PasswordPending", UserStatus::kPasswordPending},
      {"PasswordExpired", UserStatus::kPasswordExpired},
      {"active", UserStatus::kUnknown},
      {"", UserStatus::kUnknown}};
  for (auto [text, want] : cases) EXPECT_EQ(UserStatusFromText(text), want) << text;
}

// ---- activity store ----

// Every user's sign-in history: owner-only whatever the umask, and an older world-readable file
// is narrowed when it is opened.
TEST_F(Stores, ActivityStoreIsOwnerOnly) {
  const mode_t old = ::umask(022);
  for (bool existed : {false, true}) {
    const fs::path file = data_ / (existed ? "old-activity.db" : "activity.db");
    if (existed) {
      std::ofstream(file).close();
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    }
    activityDb adb;
    ASSERT_TRUE(adb.InitWithPath(file.string()));
    ASSERT_TRUE(adb.InsertActivityCache(std::vector<ActivityCtx>{{}}));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  ::umask(old);
}

TEST_F(Stores, ActivityCacheOrderLimitAndRoundTrip) {
  activityDb adb;
  ASSERT_TRUE(adb.InitWithPath((data_ / "activity.db").string()));
  std::vector<ActivityCtx> events;
  const TimePoint base = std::chrono::system_clock::now();
  for (int i = 0; i < 60; ++i) {
    ActivityCtx e;
    e.Level = i % 3;
    e.LogTime = base + std::chrono::nanoseconds(i * 1'000'123);
    e.Actor = "system";
    e.Event = fmt::format("event_{}", i);
    e.DisplayArgs = {"host", fmt::format("arg \"{}\"", i)};
    events.push_back(e);
  }
  ASSERT_TRUE(adb.InsertActivityCache(std::span(events).first(30)));
  ASSERT_TRUE(adb.InsertActivityCache(std::span(events).subspan(30)));

  std::vector<ActivityCtx> none;
  ASSERT_TRUE(adb.ListActivityCache(0, none));
  EXPECT_TRUE(none.empty());

  std::vector<ActivityCtx> got;
  ASSERT_TRUE(adb.ListActivityCache(50, got));
  ASSERT_EQ(got.size(), 50u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ActivityCtx want = events[i];
    want.ID = got[i].ID;
    EXPECT_EQ(got[i], want) << i;
    if (i > 0) {
      EXPECT_GT(got[i].ID, got[i - 1].ID);
    }
  }
  std::vector<std::uint64_t> first_ten;
  for (int i = 0; i < 10; ++i) first_ten.push_back(got[i].ID);
  ASSERT_TRUE(adb.DeleteActivityCache(first_ten));
  got.clear();
  ASSERT_TRUE(adb.ListActivityCache(100, got));
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front().Event, "event_10");
}

// A peer that needs no sign-in can add events faster than they leave: beyond the limit the
// oldest go, with one warning for the whole overflow.
TEST_F(Stores, ActivityCacheKeepsTheNewestEventsUpToItsLimit) {
  logger::ResetLogPathAndLogLevel(root_ / "service.log", root_ / "component.debug");
  activityDb adb;
  ASSERT_TRUE(adb.InitWithPath((data_ / "activity.db").string()));
  auto batch = [](int from, int n) {
    std::vector<ActivityCtx> events(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      events[static_cast<std::size_t>(i)].Event = fmt::format("e{}", from + i);
    return events;
  };
  const int max = static_cast<int>(kMaxWaitingActivities);
  ASSERT_TRUE(adb.InsertActivityCache(batch(0, max)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(adb.InsertActivityCache(batch(max + i * 5, 5)));
  std::vector<ActivityCtx> got;
  ASSERT_TRUE(adb.ListActivityCache(max + 100, got));
  ASSERT_EQ(got.size(), kMaxWaitingActivities);
  EXPECT_EQ(got.front().Event, "e15");
  EXPECT_EQ(got.back().Event, fmt::format("e{}", max + 14));

  const auto warnings = [&] {
    std::ifstream in(root_ / "service.log");
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    std::size_t n = 0;
    for (auto p = log.find("dropping the oldest"); p != std::string::npos;
         p = log.find("dropping the oldest", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1u);
  // Once uploads make room, a later overflow is told again.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(got[static_cast<std::size_t>(i)].ID);
  ASSERT_TRUE(adb.DeleteActivityCache(ids));
  ASSERT_TRUE(adb.InsertActivityCache(batch(2 * max, 10)));
  EXPECT_EQ(warnings(), 1u);
  ASSERT_TRUE(adb.InsertActivityCache(batch(3 * max, 1)));
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(Stores, DisplayArgsAndTimestamps) {
  ActivityCtx e;
  EXPECT_EQ(e.MarshalDisplayArgs(), "[]");
  e.DisplayArgs = {"a", "b\"c"};
  EXPECT_EQ(e.MarshalDisplayArgs(), R"(["a","b\"c"])");
  e.DisplayArgs = {"\xff\xfe"};  // not UTF-8: cannot be encoded
  EXPECT_EQ(e.MarshalDisplayArgs(), "[]");
  e.DisplayArgs = {"kept"};
  for (std::string_view bad : {"not json", "{\"a\":1}", "[1,2]"}) {
    e.UnmarshalDisplayArgs(bad);
    EXPECT_EQ(e.DisplayArgs, std::vector<std::string>{"kept"}) << bad;
  }

  // Text form: trailing zeros and a bare point dropped, offset as +hh:mm.
  const std::pair<std::string_view, long long> cases[] = {
      {"2024-03-05 14:07:09.25+01:00", 1709644029'250000000LL},
      {"2024-03-05 13:07:09Z", 1709644029'000000000LL},
      {"2024-03-05 08:07:09.000000001-05:00", 1709644029'000000001LL},
  };
  for (auto [text, ns] : cases) {
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              ns)
        << text;
    EXPECT_EQ(*ParseTimestamp(FormatTimestamp(*t)), *t);
  }
  const std::string whole = FormatTimestamp(TimePoint(std::chrono::seconds(1709644029)));
  EXPECT_EQ(whole.find('.'), std::string::npos) << whole;
  EXPECT_EQ(whole[whole.size() - 3], ':') << whole;
  for (std::string_view bad : {"", "2024-03-05", "2024-13-05 14:07:09Z", "2024-03-05 14:07:09",
                               "2024-03-05 14:07:09.+01:00", "2024-03-05 14:07:09+0100"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

// ---- shared behaviour ----

TEST_F(Stores, UninitialisedStoresRefuseEveryOperation) {
  verifierDb vdb(utils::ProcessSettings());
  randomDb rdb;
  activityDb adb;
  RandomDbUserCtx out;
  std::vector<UserCtx> users;
  std::vector<RandomDbUserCtx> rusers;
  std::vector<ActivityCtx> events;
  const std::vector<std::pair<std::string, Status>> results = {
      {"verifier Insert", vdb.Insert(std::vector<UserCtx>{User("a", "a")})},
      {"verifier Delete", vdb.Delete(std::vector<UserCtx>{User("a", "a")})},
      {"verifier DeleteAll", vdb.DeleteAll()},
      {"verifier Get", vdb.Get("a", users)},
      {"verifier GetByUserID",
       vdb.GetByUserID("a") ? Status{} : Status(vdb.GetByUserID("a").error())},
      {"random InsertUser", rdb.InsertUser(std::vector<RandomDbUserCtx>{{}})},
      {"random GetUser", rdb.GetUser("a", "", out)},
      {"random ListUsers", rdb.ListUsers(rusers)},
      {"random DeleteUser", rdb.DeleteUser("a")},
      {"random DeleteAllUsers", rdb.DeleteAllUsers()},
      {"random key", rdb.RandomKeyByMaster() ? Status{} : Status(rdb.RandomKeyByMaster().error())},
      {"activity Insert", adb.InsertActivityCache(std::vector<ActivityCtx>{{}})},
      {"activity Delete", adb.DeleteActivityCache(std::vector<std::uint64_t>{1})},
      {"activity List", adb.ListActivityCache(5, events)},
  };
  for (const auto& [what, st] : results) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().Message(), "DB '' hasn't been initialized") << what;
  }
}

// Both random stores hold the same users, whatever order they list them in.
void ExpectSameUsers(randomDb& a, randomDb& b) {
  std::vector<RandomDbUserCtx> got, want;
  ASSERT_TRUE(a.ListUsers(got));
  ASSERT_TRUE(b.ListUsers(want));
  auto by_id = [](const RandomDbUserCtx& x, const RandomDbUserCtx& y) {
    return x.UserID < y.UserID;
  };
  std::sort(got.begin(), got.end(), by_id);
  std::sort(want.begin(), want.end(), by_id);
  EXPECT_EQ(got, want);
}

// A batch is written many rows to a statement; the stores must end as if each row had been
// written on its own, in order: last_login kept per row, a username taken from another row
// (which REPLACE removes), the same user twice, across group boundaries.
TEST_F(Stores, BatchedWritesEndAsOneRowAtATime) {
  randomDb batched, single;
  ASSERT_TRUE(batched.InitWithPath((data_ / "batched.db").string()));
  ASSERT_TRUE(single.InitWithPath((data_ / "single.db").string()));
  std::vector<RandomDbUserCtx> stored;
  for (int i = 0; i < 100; ++i) {
    stored.push_back({fmt::format("id-{}", i), fmt::format("user{}", i), "", false, "h", "m",
                      UserStatus::kActive, 1000 + i});
  }
  ASSERT_TRUE(batched.InsertUser(stored));
  ASSERT_TRUE(single.InsertUser(stored));

  std::vector<RandomDbUserCtx> answer;
  for (int i = 0; i < 150; ++i) {
    answer.push_back({fmt::format("id-{}", i), fmt::format("user{}", i), "new", true, "h2", "m2",
                      UserStatus::kStaged, 5});
  }
  answer[3].Username = "USER7";   // takes user7's name: id-7's stored row goes
  answer[70].Username = "user3";  // and a later group reuses a name freed earlier
  answer.push_back(answer[10]);   // the same user twice, in another group
  answer.back().FullName = "again";
  answer.insert(answer.begin() + 20, RandomDbUserCtx{"id-fresh", "user21", "", false, "h", "m",
                                                     UserStatus::kActive, 42});
  ASSERT_TRUE(batched.InsertUser(answer));
  for (const auto& u : answer) ASSERT_TRUE(single.InsertUser(std::span(&u, 1)));

  ExpectSameUsers(batched, single);
  RandomDbUserCtx out;
  EXPECT_FALSE(batched.GetUser("id-3", "", out));  // its new name was taken back by id-7
  ASSERT_TRUE(batched.GetUser("id-10", "", out));
  EXPECT_EQ(out.FullName, "again");
  EXPECT_EQ(out.LastLogin, 1010);  // kept
  ASSERT_TRUE(batched.GetUser("id-140", "", out));
  EXPECT_EQ(out.LastLogin, 5);  // new: as given

  crypto::Protector key;
  MakeKey(key);
  verifierDb vdb(utils::ProcessSettings());
  ASSERT_TRUE(vdb.InitWithPath(key, (data_ / "v.db").string()));
  std::vector<UserCtx> users;
  for (int i = 0; i < 130; ++i) users.push_back(User(fmt::format("u{}", i), fmt::format("n{}", i)));
  users[100].Username = "N5";  // replaces u5
  ASSERT_TRUE(vdb.Insert(users));
  std::vector<UserCtx> all;
  ASSERT_TRUE(vdb.ListUsers(all));
  EXPECT_EQ(all.size(), 129u);
  EXPECT_FALSE(vdb.GetByUserID("u5"));
  EXPECT_EQ(vdb.GetByUserID("u100").value_or(UserCtx{}), users[100]);
}

TEST_F(Stores, FailedBatchesRollBackWhole) {
  randomDb rdb;
  ASSERT_TRUE(rdb.InitWithPath((data_ / "random.db").string()));
  RandomDbUserCtx a{"id-a", "alice", "", false, "h", "m", UserStatus::kActive, 0};
  ASSERT_TRUE(rdb.InsertUser(std::vector{a}));

  // The third entry fails: the first two are not kept either.
  std::vector<int> entries{1, 2, 3, 4};
  int calls = 0;
  auto st = rdb.ExecSqlWithArgs<int>(
      entries, "INSERT INTO random (userid, value, type, algo) VALUES (?, x'00', 2, 'a')",
      [&](Stmt& s, const int& i) -> Status {
        ++calls;
        if (i == 3) return Error("boom");
        if (auto r = s.BindText(1, std::to_string(i)); !r) return r;
        return s.Exec();
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(
      st.error().Message(),
      "fill statement failed, sql: 'INSERT INTO random (userid, value, type, algo) VALUES (?, "
      "x'00', 2, 'a')', entry: #2: boom");
  EXPECT_FALSE(rdb.RandomKeyByUser("1"));

  // A statement list stops at the first bad statement and keeps nothing of the earlier ones.
  const std::string sqls[] = {"DELETE FROM user;", "DELETE FROM no_such_table;"};
  auto bad = rdb.ExecSqls(sqls);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "failed to prepare statement: 'DELETE FROM no_such_table;' (no such table"))
      << bad.error().Message();
  RandomDbUserCtx out;
  EXPECT_TRUE(rdb.GetUser("id-a", "", out));

  // A constraint failure inside a batch: the whole batch is rolled back.
  RandomDbUserCtx b{"id-b", "bob", "", false, "h", "m", UserStatus::kActive, 0};
  auto conflict =
      rdb.ExecSqlWithArgs<RandomDbUserCtx>(std::vector{b, b},
                                           "INSERT INTO user (userid, username, pw_dirty, "
                                           "hash_type, hash_meta, status) VALUES (?,?,0,'h','m',0)",
                                           [](Stmt& s, const RandomDbUserCtx& u) -> Status {
                                             Status r = s.BindText(1, u.UserID);
                                             if (r) r = s.BindText(2, u.Username);
                                             if (!r) return r;
                                             return s.Exec();
                                           });
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Message().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_TRUE(rdb.GetUser("id-b", "", out).error().Is(ErrUserNotFound()));
}

TEST_F(Stores, CorruptOrForeignFilesGiveClearErrorsAndStayUntouched) {
  const std::string garbage(4096, 'x');
  const fs::path junk = data_ / "junk.db";
  std::ofstream(junk, std::ios::binary) << garbage;

  randomDb rdb;
  auto st = rdb.InitWithPath(junk.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not a database"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(rdb.Initialized());  // a later Init tries again instead of "succeeding"
  EXPECT_FALSE(rdb.InitWithPath(junk.string()));

  activityDb adb;
  EXPECT_FALSE(adb.InitWithPath(junk.string()));

  crypto::Protector key;
  MakeKey(key);
  verifierDb vdb(utils::ProcessSettings());
  EXPECT_FALSE(vdb.InitWithPath(key, junk.string()));

  // A plain SQLite file is foreign to the encrypted verifier store.
  randomDb plain;
  ASSERT_TRUE(plain.InitWithPath((data_ / "plain.db").string()));
  auto foreign = vdb.InitWithPath(key, (data_ / "plain.db").string());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("not a database"), std::string::npos);

  std::ifstream in(junk, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  RandomDbUserCtx a{"id-a", "alice", "", false, "h", "m", UserStatus::kActive, 0};
  EXPECT_TRUE(plain.InsertUser(std::vector{a}));
}

// Batches larger than one statement, both ways the random store reads what a batch can touch:
// the whole table (a batch about as large as the table) and lookups group by group (a batch
// much smaller than the table). Either way the rows end as one REPLACE per row leaves them.
TEST_F(Stores, LargeBatchesEndAsOneRowAtATime) {
  struct Case {
    const char* name;
    int stored;
    int answer;
  };
  for (const Case& c : {Case{"whole table", 100, 300}, Case{"lookups", 1100, 270}}) {
    SCOPED_TRACE(c.name);
    randomDb batched, single;
    ASSERT_TRUE(batched.InitWithPath((data_ / fmt::format("b-{}.db", c.stored)).string()));
    ASSERT_TRUE(single.InitWithPath((data_ / fmt::format("s-{}.db", c.stored)).string()));
    std::vector<RandomDbUserCtx> stored;
    for (int i = 0; i < c.stored; ++i) {
      stored.push_back({fmt::format("id-{}", i), fmt::format("user{}", i), "", false, "h", "m",
                        UserStatus::kActive, 1000 + i});
    }
    ASSERT_TRUE(batched.InsertUser(stored));
    ASSERT_TRUE(single.InsertUser(stored));

    std::vector<RandomDbUserCtx> answer;
    for (int i = 0; i < c.answer; ++i) {
      answer.push_back({fmt::format("id-{}", i * 3), fmt::format("user{}", i * 3), "new", true,
                        "h2", "m2", UserStatus::kStaged, 5});
    }
    answer[3].Username = "USER7";     // takes user7's name: id-7's stored row goes
    answer[260].Username = "user9";   // the next statement takes the name id-9 held (id-3's
    answer[265].Username = "user12";  // first one's) and one a row of this batch held
    answer.push_back(answer[10]);     // the same user twice, statements apart
    answer.back().FullName = "again";
    answer.insert(answer.begin() + 258, RandomDbUserCtx{"id-fresh", "user30", "", false, "h", "m",
                                                        UserStatus::kActive, 42});
    ASSERT_TRUE(batched.InsertUser(answer));
    for (const auto& u : answer) ASSERT_TRUE(single.InsertUser(std::span(&u, 1)));

    ExpectSameUsers(batched, single);
    RandomDbUserCtx out;
    ASSERT_TRUE(batched.GetUser("id-0", "", out));
    EXPECT_EQ(out.LastLogin, 1000);  // kept
    ASSERT_TRUE(batched.GetUser("id-30", "", out));
    EXPECT_EQ(out.FullName, "again");
    EXPECT_EQ(out.LastLogin, 5);  // id-fresh took its name away, so it came back as new
    EXPECT_FALSE(batched.GetUser("id-fresh", "", out));  // and took the name back
  }
}

// Rows handed to a statement as a table: every kind of value arrives as given (an empty text
// stays a text, a text may hold any byte), the rows are written in order as one REPLACE per
// row would write them, a failure rolls the whole list back and names the entry being written,
// and the function without a source bound reads no rows.
TEST_F(Stores, BoundRowsWriteInOrderAndNameTheFailingEntry) {
  auto db = Database::Open((data_ / "rows.db").string());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(
      (*db)->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE, n INTEGER, "
                  "v TEXT CHECK (v IS NULL OR v <> 'bad'))"));
  auto store = NewBaseDb(*db);
  struct Row {
    std::string k, name;
    std::optional<std::int64_t> n;
    std::optional<std::string> v;
  };
  const auto cell = [](const Row& r, int column) -> Cell {
    switch (column) {
      case 0: return std::string_view(r.k);
      case 1: return std::string_view(r.name);
      case 2: return r.n ? Cell(*r.n) : Cell();
      case 3: return r.v ? Cell(std::string_view(*r.v)) : Cell();
      default: return {};
    }
  };
  const auto describe = [](const Row& r) { return r.k; };
  const std::string sql = "REPLACE INTO t (k, name, n, v) SELECT c0, c1, c2, c3 FROM bound_rows(?)";
  const std::string binary("a\0b", 3);
  std::vector<Row> rows{{"k1", "one", 1, ""},
                        {"k2", "two", std::nullopt, binary},
                        {"k3", "ONE", -5, std::nullopt},  // takes k1's name: k1 goes
                        {"k2", "deux", 9, "again"}};      // the same key later wins
  ASSERT_TRUE(store->ExecRows<Row>(rows, sql, cell, describe));

  std::vector<std::string> got;
  ASSERT_TRUE((*db)->Query("SELECT k, name, quote(n), quote(v), typeof(v) FROM t ORDER BY k", {},
                           [&](Stmt& s) -> Status {
                             got.push_back(fmt::format("{} {} {} {} {}", s.ColumnText(0),
                                                       s.ColumnText(1), s.ColumnText(2),
                                                       s.ColumnText(3), s.ColumnText(4)));
                             return {};
                           }));
  EXPECT_EQ(got, (std::vector<std::string>{"k2 deux 9 'again' text", "k3 ONE -5 NULL null"}));
  std::string stored;
  ASSERT_TRUE(
      store->ExecRows<Row>(std::vector<Row>{{"k4", "four", 4, binary}}, sql, cell, describe));
  ASSERT_TRUE((*db)->Query("SELECT v FROM t WHERE k = 'k4'", {}, [&](Stmt& s) -> Status {
    stored = s.ColumnText(0);
    return {};
  }));
  EXPECT_EQ(stored, binary);

  // The third row breaks the CHECK: nothing of the list is kept, and the message names it.
  std::vector<Row> failing{{"k5", "five", 5, "x"},
                           {"k6", "six", 6, "y"},
                           {"k7", "seven", 7, "bad"},
                           {"k8", "eight", 8, "z"}};
  auto st = store->ExecRows<Row>(failing, sql, cell, describe);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      fmt::format("fill statement failed, sql: '{}', entry: k7: ", sql)))
      << st.error().Message();
  int count = 0;
  ASSERT_TRUE((*db)->Query("SELECT count(*) FROM t", {}, [&](Stmt& s) -> Status {
    count = static_cast<int>(s.ColumnInt64(0));
    return {};
  }));
  EXPECT_EQ(count, 3);

  // Without a source the function has no rows; without its argument, no plan.
  int unbound = -1;
  ASSERT_TRUE((*db)->Query("SELECT count(*) FROM bound_rows(?)", {}, [&](Stmt& s) -> Status {
    unbound = static_cast<int>(s.ColumnInt64(0));
    return {};
  }));
  EXPECT_EQ(unbound, 0);
  EXPECT_FALSE((*db)->Exec("SELECT * FROM bound_rows"));
  (*db)->Close();
}

// Statements kept compiled on a connection: many alive at once in one transaction (none is
// dropped while in use), each reused by later transactions with its old bindings gone, and a
// statement left in the middle of its rows holds nothing once its Stmt is gone.
TEST_F(Stores, CachedStatementsAcrossTransactions) {
  auto db = Database::Open((data_ / "cache.db").string());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  constexpr int kStatements = 12;  // more than a connection keeps
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto tx = (*db)->Begin();
    ASSERT_TRUE(tx) << tx.error().Message();
    std::vector<Stmt> writes;
    for (int i = 0; i < kStatements; ++i) {
      auto st = tx->PrepareCached(fmt::format("REPLACE INTO t (k, v) VALUES ({}, ?)", i));
      ASSERT_TRUE(st) << st.error().Message();
      writes.push_back(std::move(*st));
    }
    for (int i = 0; i < kStatements; ++i) {
      if (round != 1) {
        ASSERT_TRUE(writes[i].BindText(1, fmt::format("r{}-{}", round, i)));
      }
      ASSERT_TRUE(writes[i].Exec());  // round 1 binds nothing: NULL, not round 0's text
    }
    {
      auto read = tx->PrepareCached("SELECT v FROM t ORDER BY k");
      ASSERT_TRUE(read);
      ASSERT_TRUE(read->Step().value_or(false));  // left with rows to go
    }
    writes.clear();
    ASSERT_TRUE(tx->Commit());

    std::vector<std::string> values;
    ASSERT_TRUE((*db)->Query("SELECT v FROM t ORDER BY k", {}, [&](Stmt& s) -> Status {
      values.push_back(s.ColumnIsNull(0) ? "NULL" : s.ColumnText(0));
      return {};
    }));
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kStatements));
    EXPECT_EQ(values.front(), round == 1 ? "NULL" : fmt::format("r{}-0", round));
    EXPECT_EQ(values.back(), round == 1 ? "NULL" : fmt::format("r{}-{}", round, kStatements - 1));
  }
  // A writer on another connection is not kept out by the statements left compiled here.
  auto other = Database::Open((data_ / "cache.db").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Exec("DELETE FROM t"));
  (*db)->Close();
}

// A removal's wipe that cannot have DBCritical fails (it used to report success and leave the
// stores on disk for good), stays owed, and is done by the next try once the lock is free.
TEST_F(Stores, AWipeWithTheLockHeldFailsAndStaysOwedUntilDone) {
  crypto::Protector key;
  MakeKey(key);
  ASSERT_TRUE(VerifierDb()->Init(key));
  const UserCtx u = User("u1", "ada");
  ASSERT_TRUE(VerifierDb()->Insert(std::span(&u, 1)));
  ASSERT_TRUE(RandomDb().InitWithPath((data_ / "random.db").string()));
  RandomDbUserCtx r;
  r.UserID = "u1";
  r.Username = "ada";
  ASSERT_TRUE(RandomDb().InsertUser(std::span(&r, 1)));

  std::promise<bool> held;
  std::promise<void> release;
  std::jthread holder([&] {
    const bool took = utils::EnterCritical(DBCritical(), 1s, [] { return false; }).has_value();
    held.set_value(took);
    if (!took) return;
    release.get_future().wait();
    EXPECT_TRUE(utils::LeaveCritical(DBCritical()));
  });
  ASSERT_TRUE(held.get_future().get()) << "DBCritical not taken";
  utils::FlagWatcher flags;
  StoreCleanUp stores(RandomDb(), DBCritical(), flags, [] { return false; });
  auto failed = stores.CleanUpRDBAndVDB();
  EXPECT_FALSE(failed);
  if (!failed) {
    EXPECT_NE(failed.error().Message().find("lock DBCritical"), std::string::npos)
        << failed.error().Message();
  }
  EXPECT_TRUE(stores.WipeOwed());
  EXPECT_EQ(stores.StoresHoldUsers(), true);
  release.set_value();
  holder.join();

  ASSERT_TRUE(stores.CleanUpRDBAndVDB());
  EXPECT_FALSE(stores.WipeOwed());
  EXPECT_EQ(stores.StoresHoldUsers(), false);
  EXPECT_FALSE(fs::exists(data_ / "data" / "verifier.db"));
}

// Engine failures carry the system error number the engine saw (what the diagnostics of a
// failed open branch on); other errors carry none, even with a code of their own.
TEST_F(Stores, EngineFailuresCarryTheirSystemErrorNumber) {
  auto opened = Database::Open((root_ / "no-such-folder" / "x.db").string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(EngineSystemErrno(opened.error()), ENOENT) << opened.error().Message();
  const Error wrapped = Wrapf(opened.error(), "failed to init verifierDb ({})", opened.error());
  EXPECT_EQ(EngineSystemErrno(wrapped), ENOENT);
  EXPECT_EQ(wrapped.Message().find("system error number"), std::string::npos) << "texts unchanged";
  EXPECT_EQ(EngineSystemErrno(Error("access denied", 5)), std::nullopt);
  EXPECT_EQ(EngineSystemErrno(Wrapf(Error("x", 13), "open: {}", "x")), std::nullopt);
}

}  // namespace
}  // namespace q7::db
