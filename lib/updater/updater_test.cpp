// Migrations over a real data folder in a temporary host root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/crypto/key2.h"
#include "lib/db/random_db.h"
#include "lib/db/sql.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/updater/updater.h"
#include "lib/utils/config.h"
#include "lib/utils/testing/reset.h"
#include "platform/efs.h"
#include "platform/testing/default_host.h"
#include "platform/testing/temp_host_root.h"
#include "platform/testing/write_fault_host.h"

namespace q7::updater {
namespace {

namespace fs = std::filesystem;

class FixedVolume : public system::ISystemUuid {
 public:
  Result<std::string> GetSystemVolumeUuid() const override {
    return std::string("\\\\?\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\");
  }
  Result<system::HardwareIdInfo> HwIdInfo() const override { return system::HardwareIdInfo{}; }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = host_.Path() / "ProgramData" / "Velmora" / "Q7IdentityAgent";
    fs::create_directories(data_ / "data");
    utils::testing::ResetConfigCache();
    key2_ = std::make_unique<crypto::Key2Manager>(volume_, data_ / "private.key", data_ / "k2");
  }

  // A version-1 data folder: the raw "key2", the plain private key, an old signature.
  void LayDownVersion1() {
    Write(data_ / "key2", std::string(16, 'K'));
    Write(data_ / "private.key", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
    Write(data_ / "device_signature",
          R"({"version":0,"bios_uuid":"b","disk_uuids":null,"mac_addrs":["00:11:22:33:44:55"]})");
    Write(data_ / "config_version", "1");
  }

  platform::testing::TempHostRoot host_{"updater"};
  fs::path data_;
  FixedVolume volume_;
  std::unique_ptr<crypto::Key2Manager> key2_;
};

TEST(ShortestPath, UnitWeightSearch) {
  const std::vector<UpdaterEdge> config{{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
  EXPECT_EQ(ShortestPath(config, 3, 6), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(ShortestPath(config, 1, 2), (std::vector<int>{1, 2}));
  for (int from : {0, 6, 7}) EXPECT_FALSE(ShortestPath(config, from, 6)) << from;
  // A shortcut wins over the long way round; edges are directed.
  const std::vector<UpdaterEdge> shortcut{{1, 2}, {2, 3}, {3, 4}, {1, 3}, {4, 1}};
  EXPECT_EQ(ShortestPath(shortcut, 1, 4), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(ShortestPath(shortcut, 4, 3), (std::vector<int>{4, 1, 3}));
  EXPECT_FALSE(ShortestPath({{1, 2}, {3, 4}}, 1, 4));
}

TEST_F(Migrations, VersionFilesAreReadStrictly) {
  const fs::path f = data_ / "v";
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"6", 6},
      {"+6", 6},
      {"-3", -3},
      {"0", 0},
      {"2147483647", 2147483647},
      {"6\n", std::nullopt},
      {"6\r\n", std::nullopt},
      {" 6", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"six", std::nullopt},
      {"0x6", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2147483648", std::nullopt},
  };
  for (auto [text, want] : cases) {
    Write(f, text);
    auto v = getVersionFromFile(f);
    EXPECT_EQ(v.has_value(), want.has_value()) << '"' << text << '"';
    if (v && want) {
      EXPECT_EQ(*v, *want) << text;
    }
  }
  Write(f, "6\n");
  EXPECT_EQ(getVersionFromFile(f).error().Message(), "parsing \"6\\n\": invalid syntax");
  fs::remove(f);
  ASSERT_TRUE(setVersionToFile(f, 42));
  EXPECT_EQ(Read(f), "42");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Migrations, ConfigUpToDateOrWithoutPath) {
  ConfigUpdater u(*key2_, utils::ProcessSettings());
  Write(data_ / "config_version", "6");
  EXPECT_TRUE(Update(u));
  EXPECT_FALSE(fs::exists(data_ / "k2")) << "nothing ran";

  for (std::string_view bad : {"7", "0"}) {
    Write(data_ / "config_version", bad);
    auto st = Update(u);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrFindNoPath()));
    EXPECT_EQ(Read(data_ / "config_version"), bad);
  }
  Write(data_ / "config_version", "6\n");
  auto nl = Update(u);
  ASSERT_FALSE(nl);
  EXPECT_NE(nl.error().Message().find("invalid syntax"), std::string::npos);
  EXPECT_EQ(Read(data_ / "config_version"), "6\n") << "garbage is reported, not replaced";

  fs::remove(data_ / "config_version");
  EXPECT_FALSE(Update(u)) << "a missing config_version fails every time";
}

TEST_F(Migrations, ConfigFromThreeRunsTheLaterStepsInOrder) {
  Write(data_ / "config_version", "3");
  Write(data_ / "k2", std::string("0123456789abcdef"));
  Write(data_ / "device_signature", R"({"bios_uuid":"b","disk_uuids":["d"],"mac_addrs":null})");
  ASSERT_TRUE(platform::SetFolderEncrypted(data_ / "data", true));
  fs::permissions(data_, fs::perms::owner_all);

  ConfigUpdater u(*key2_, utils::ProcessSettings());
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "config_version"), "6");
  EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "system");  // 3→4
  auto sig = device_uuid::LoadFromFile(data_ / "device_signature");       // 4→5
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Version, 1);
  EXPECT_EQ(sig->DiskUuids, std::vector<std::string>{"d"});
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all,  // 5→6
            static_cast<fs::perms>(0755));
  EXPECT_EQ(Read(data_ / "k2"), R"({"version":1,"b":"MDEyMzQ1Njc4OWFiY2RlZg=="})");
}

TEST_F(Migrations, StepsOnAPlainFolderAndWithoutKeyFile) {
  Write(data_ / "config_version", "3");
  Write(data_ / "device_signature",
        R"({"version":1,"bios_uuid":"b","disk_uuids":null,"mac_addrs":null})");
  const std::string sig_before = Read(data_ / "device_signature");
  ConfigUpdater u(*key2_, utils::ProcessSettings());
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "agent");
  EXPECT_EQ(Read(data_ / "k2"), R"({"version":1})");
  EXPECT_EQ(device_uuid::LoadFromFile(data_ / "device_signature")
                .value_or(device_uuid::DeviceSignature{}),
            *device_uuid::FromJson(sig_before));
}

TEST_F(Migrations, FailedStepKeepsTheOldVersionAndRepeats) {
  LayDownVersion1();
  fs::remove(data_ / "key2");
  ConfigUpdater u(*key2_, utils::ProcessSettings());
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUpdateEdgeFailed()));
  EXPECT_EQ(Read(data_ / "config_version"), "1");
  EXPECT_EQ(Read(data_ / "private.key").substr(0, 11), "-----BEGIN ") << "nothing sealed";

  // Once the key file is there, the next start runs 1→2 and 2→3 again and goes on to 6.
  Write(data_ / "key2", std::string(16, 'K'));
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "config_version"), "6");
  EXPECT_FALSE(fs::exists(data_ / "key2"));
  auto opened = key2_->GetPrivateKey();  // sealed under the version-1 key2
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
}

TEST_F(Migrations, InterruptedRunIsNotAppliedTwice) {
  LayDownVersion1();
  ConfigUpdater u(*key2_, utils::ProcessSettings());
  ASSERT_TRUE(Update(u));
  const std::string sealed = Read(data_ / "private.key");
  const std::string k2 = Read(data_ / "k2");
  // The version file was lost after the steps ran: the same steps run again.
  Write(data_ / "config_version", "2");
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "private.key"), sealed) << "not sealed a second time";
  EXPECT_EQ(Read(data_ / "k2"), k2) << "not wrapped a second time";
  EXPECT_TRUE(key2_->GetPrivateKey());
}

// Every write of the config migration is cut in turn (a failing host layer stands in for a
// crash there); the next start must still bring the device to a working state: the private
// key opens under the key2 the agent will use, and the signature and settings are in place.
TEST_F(Migrations, ConfigRunCutAtEveryWriteRecoversOnTheNextStart) {
  const std::string plain = "-----BEGIN PRIVATE KEY-----\nMIIcut\n-----END PRIVATE KEY-----\n";
  auto v1_key2 = key2_->GetKey2();  // the stored "key2" of an old device is its version-1 key
  ASSERT_TRUE(v1_key2);
  auto lay_down = [&] {
    fs::remove_all(data_);
    fs::create_directories(data_ / "data");
    Write(data_ / "key2", std::string(v1_key2->begin(), v1_key2->end()));
    Write(data_ / "private.key", plain);
    Write(data_ / "device_signature",
          R"({"version":0,"bios_uuid":"b","disk_uuids":null,"mac_addrs":["00:11:22:33:44:55"]})");
    Write(data_ / "config_version", "2");
    utils::testing::ResetConfigCache();
  };
  bool finished = false;
  for (long cut = 0; !finished && cut < 50; ++cut) {
    SCOPED_TRACE("writes let through: " + std::to_string(cut));
    lay_down();
    {
      crypto::Key2Manager fresh(volume_, data_ / "private.key", data_ / "k2");
      ConfigUpdater u(fresh, utils::ProcessSettings());
      platform::testing::WriteFaultHost faulty(host_.Host());
      const platform::testing::ScopedDefaultHost chosen(faulty);
      faulty.FailWritesAfter(cut);
      finished = Update(u).has_value();
    }
    utils::testing::ResetConfigCache();
    crypto::Key2Manager rerun_key2(volume_, data_ / "private.key", data_ / "k2");
    ConfigUpdater rerun(rerun_key2, utils::ProcessSettings());
    ASSERT_TRUE(Update(rerun));
    EXPECT_EQ(Read(data_ / "config_version"), "6");
    crypto::Key2Manager agent(volume_, data_ / "private.key", data_ / "k2");
    ASSERT_TRUE(agent.Init());
    auto opened = agent.GetPrivateKey();
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
    auto sig = device_uuid::LoadFromFile(data_ / "device_signature");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->Version, 1);
    EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "agent");
  }
  EXPECT_TRUE(finished) << "a run without a cut never came";
}

TEST_F(Migrations, RandomDatabaseRebuildsTheUserTable) {
  {
    auto db = db::Database::Open((data_ / "random.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
        "fullname TEXT, pw_dirty INTEGER NOT NULL, hash_type TEXT NOT NULL, hash_meta TEXT NOT "
        "NULL, status TEXT, last_login INTEGER DEFAULT 0 NOT NULL);"
        "CREATE TABLE random (userid TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL, type INTEGER "
        "NOT NULL, algo TEXT NOT NULL);"
        "INSERT INTO user VALUES ('u1','alice','Alice A',1,'h','m','Active',42),"
        "('u2','bob',NULL,0,'h','m',NULL,0);"
        "INSERT INTO random VALUES ('master', x'0102', 1, 'aes');"));
  }
  RandomDBUpdater u;
  EXPECT_EQ(u.getFromVersion().value_or(0), 1) << "no version file: version 1";
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "randomdb_version"), "2");

  db::randomDb rdb;
  ASSERT_TRUE(rdb.InitWithPath((data_ / "random.db").string()));
  db::RandomDbUserCtx a, b;
  ASSERT_TRUE(rdb.GetUser("", "ALICE", a)) << "the new table matches names in any case";
  EXPECT_EQ(a, (db::RandomDbUserCtx{"u1", "alice", "Alice A", true, "h", "m",
                                    db::UserStatus::kUnknown, 42}));
  ASSERT_TRUE(rdb.GetUser("u2", "", b));
  EXPECT_EQ(b.Status, db::UserStatus::kUnknown);
  EXPECT_EQ(rdb.RandomKeyByMaster().value_or(Bytes{}), (Bytes{1, 2}));
  EXPECT_TRUE(Update(u)) << "Already Up-to-date";

  auto index_on_user = [&] {
    int n = 0;
    auto h = db::Database::Open((data_ / "random.db").string());
    EXPECT_TRUE(
        (*h)->Query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
                    "'user_name_idx' AND tbl_name = 'user'",
                    {}, [&](db::Stmt&) -> Status {
                      ++n;
                      return {};
                    }));
    (*h)->Close();
    return n == 1;
  };
  EXPECT_TRUE(index_on_user()) << "the name index survives the rebuild";

  // A crash after the commit but before the version was recorded: the rerun keeps statuses.
  a.Status = db::UserStatus::kActive;
  ASSERT_TRUE(rdb.InsertUser(std::span(&a, 1)));

  fs::remove(data_ / "randomdb_version");
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "randomdb_version"), "2");
  db::randomDb again;
  ASSERT_TRUE(again.InitWithPath((data_ / "random.db").string()));
  db::RandomDbUserCtx a2;
  ASSERT_TRUE(again.GetUser("u1", "", a2));
  EXPECT_EQ(a2.Status, db::UserStatus::kActive) << "the rerun reset a status";

  EXPECT_TRUE(index_on_user());
}

TEST_F(Migrations, RandomRebuildRollsBackWhole) {
  {
    // No "user" table at all: the first statement fails and nothing changes.
    auto db = db::Database::Open((data_ / "random.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE user_old (x INTEGER); INSERT INTO user_old VALUES (5);"));
  }
  RandomDBUpdater u;
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUpdateEdgeFailed()));
  EXPECT_FALSE(fs::exists(data_ / "randomdb_version"));
  auto db = db::Database::Open((data_ / "random.db").string());
  int rows = 0;
  ASSERT_TRUE((*db)->Query("SELECT x FROM user_old", {}, [&](db::Stmt& s) -> Status {
    EXPECT_EQ(s.ColumnInt64(0), 5);
    ++rows;
    return {};
  }));
  EXPECT_EQ(rows, 1);
}

TEST_F(Migrations, VerifierVersion) {
  VerifierdbUpdater u;
  EXPECT_EQ(u.getFromVersion().value_or(0), 2);
  EXPECT_TRUE(Update(u));
  EXPECT_FALSE(fs::exists(data_ / "verifierdb_version"));
  Write(data_ / "verifierdb_version", "1");
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(Read(data_ / "verifierdb_version"), "2");
  Write(data_ / "verifierdb_version", "garbage");
  EXPECT_FALSE(Update(u));
  EXPECT_EQ(Read(data_ / "verifierdb_version"), "garbage");
}

// An updater whose graph names a step it does not have.
class Gappy : public updaterBase {
 public:
  Gappy() {
    AddStep(1, 2, [this] {
      ran.push_back(12);
      return Status{};
    });
    edges_extra = {{2, 3}};
  }
  std::string_view TypeName() const override { return "Gappy"; }
  int getToVersion() const override { return 3; }
  Result<int> getFromVersion() const override { return 1; }
  std::vector<UpdaterEdge> getEdges() const override {
    auto e = updaterBase::getEdges();
    e.insert(e.end(), edges_extra.begin(), edges_extra.end());
    return e;
  }
  Status SetVersion(int v) override {
    set = v;
    return {};
  }
  std::vector<UpdaterEdge> edges_extra;
  std::vector<int> ran;
  int set = 0;
};

TEST(UpdateEngine, MissingStepFunction) {
  Gappy g;
  auto st = Update(g);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoEdgeFunction()));
  EXPECT_EQ(g.set, 0);
  EXPECT_TRUE(invoke(g, "Updater_1_2"));
  EXPECT_TRUE(invoke(g, "Updater_9_9").error().Is(ErrNoEdgeFunction()));
}

}  // namespace
}  // namespace q7::updater
