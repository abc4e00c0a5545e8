// Runs the real q7-install program in temporary host roots and opens what it wrote with the
// agent's own code: key2 opens "private.key", the master key opens the r key, the r key opens
// the verifier store (in both protection modes), and old layouts migrate to the current one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/efs.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/system/system.h"
#include "lib/updater/updater.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/testing/reset.h"
#include "platform/accounts.h"
#include "platform/testing/scratch_linux_root.h"
#include "platform/testing/temp_host_root.h"
#include "sign/crypto/crypto.h"
#include "tests/support/freed_secrets.h"
#include "tools/q7-install/install.h"

namespace q7::install {
namespace {

namespace fs = std::filesystem;

const std::string kService(user::context::kServiceAccountName);
using nlohmann::json;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace("install");
    root_ = host_->Path();
    utils::testing::ResetConfigCache();
    data_ = *utils::GetDataFolder();
  }
  void TearDown() override { host_.reset(); }

  int RunInstall(const std::string& extra) {
    const std::string cmd = fmt::format(
        "Q7_HOST_ROOT='{}' '{}' --tenant tenant-1 --domain dir.example.test --enrolment-out '{}' "
        "{} > '{}' 2>&1",
        root_.string(), Q7_INSTALL_BIN, (root_ / "enrolment.json").string(), extra,
        (root_ / "out.txt").string());
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Reads the record without a stream buffer and wipes the text it read, so the test's own
  // copies of key2 never sit in a freed block that a later watch could meet again.
  json Record() {
    auto text = utils::ReadFileToBytes(root_ / "enrolment.json");
    EXPECT_TRUE(text) << text.error().Message();
    if (!text) return json{};
    json rec = json::parse(*text);
    SecureZero(*text);
    return rec;
  }

  std::string Output() {
    std::ifstream in(root_ / "out.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static Bytes B64(const json& v) {
    auto b = Base64Decode(v.get<std::string>());
    EXPECT_TRUE(b);
    return b.value_or(Bytes{});
  }

  // The r key: the type-1 row of "random.db" opened with the record's master key.
  std::unique_ptr<crypto::Protector> RKeyFromRecord(const json& rec) {
    db::randomDb rdb;
    EXPECT_TRUE(rdb.InitWithPath((data_ / "random.db").string()));
    auto sealed = rdb.RandomKeyByMaster();
    EXPECT_TRUE(sealed);
    auto master = crypto::Decrypt(B64(rec["deviceMetaKey"]), B64(rec["key2"]));
    EXPECT_TRUE(master);
    EXPECT_EQ(*master, B64(rec["masterKey"]));
    auto r = crypto::Decrypt(*sealed, *master);
    EXPECT_TRUE(r);
    auto p = std::make_unique<crypto::Protector>();
    EXPECT_TRUE(p->Set(*r));
    return p;
  }

  // Writes one user into the verifier store opened with `rkey` and reads it back.
  void VerifierRoundTrip(crypto::Protector& rkey) {
    auto vdb = std::make_shared<db::verifierDb>(utils::ProcessSettings());
    auto st = vdb->Init(rkey);
    ASSERT_TRUE(st) << st.error().Message();
    db::UserCtx u;
    u.UserID = "u1";
    u.Username = "alice";
    u.SrpVerifier = "v";
    u.SrpSalt = "s";
    u.UserStatus = "Active";
    ASSERT_TRUE(vdb->Insert(std::vector<db::UserCtx>{u}));
    EXPECT_EQ(vdb->GetByUserID("u1").value_or(db::UserCtx{}), u);
  }

  // Made in SetUp so a test can start over on a fresh root with TearDown() and SetUp().
  std::optional<platform::testing::TempHostRoot> host_;
  fs::path root_;
  fs::path data_;
  system::Manager machine_;
};

TEST_F(Install, CurrentLayoutOpensWithTheAgentsCode) {
  ASSERT_EQ(RunInstall(""), 0) << Output();
  const json rec = Record();
  EXPECT_EQ(fs::status(root_ / "enrolment.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string out = Output();
  for (const char* key : {"publicKey", "key2", "masterKey", "deviceMetaKey"}) {
    EXPECT_EQ(out.find(rec[key].get<std::string>()), std::string::npos) << key << " printed";
  }
  EXPECT_NE(out.find("host: simulated (" + root_.string() + ")"), std::string::npos) << out;
  EXPECT_EQ(rec["tenant"], "tenant-1");
  EXPECT_EQ(utils::GetConfig("domain").value_or(""), "dir.example.test");
  EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "agent");
  EXPECT_EQ(utils::GetConfig("config_version").value_or(""), "6");
  EXPECT_EQ(utils::GetConfig("device_status").value_or(""), "newly_installed");
  EXPECT_TRUE(fs::is_directory(data_ / "log"));
  EXPECT_TRUE(fs::is_directory(data_ / "data"));

  // The agent's start-up: key2 from "k2", then the private key, then the master key from the
  // record as the server delivers it, then the r key from the random store.
  ASSERT_TRUE(crypto::Init());
  auto private_key = crypto::GetPrivateKey();
  ASSERT_TRUE(private_key) << private_key.error().Message();
  EXPECT_EQ(sign::crypto::PublicKeyOf(*private_key).value_or(""), rec["publicKey"]);
  EXPECT_EQ(crypto::GetKey2().value_or(Bytes{}), B64(rec["key2"]));
  ASSERT_TRUE(crypto::DecryptMasterKey(rec["deviceMetaKey"].get<std::string>()));
  ASSERT_TRUE(db::RandomDb().Init());
  auto sealed = db::RandomDb().RandomKeyByMaster();
  ASSERT_TRUE(sealed);
  auto rkey = crypto::MasterDecrypt(*sealed);
  ASSERT_TRUE(rkey) << rkey.error().Message();
  EXPECT_GE((*rkey)->Raw().size(), 94u);
  VerifierRoundTrip(**rkey);

  // The service account's password is derived from the r key.
  auto b64 = (*rkey)->NewRandomKeyString();
  ASSERT_TRUE(b64);
  EXPECT_TRUE(
      platform::LocalAccounts().CheckPassword(kService, b64->substr(0, 127)).value_or(false));
  (*rkey)->DestroyRandomKeyString();

  // A second run does not silently replace the keys of an installation.
  EXPECT_NE(RunInstall(""), 0);
  EXPECT_NE(Output().find("already holds an installation"), std::string::npos);
}

TEST_F(Install, SystemModeOpensThroughTheServiceAccount) {
  ASSERT_EQ(RunInstall("--file-protection system --r-key-bytes 120"), 0) << Output();
  const json rec = Record();
  auto rkey = RKeyFromRecord(rec);
  EXPECT_EQ(rkey->Raw().size(), 120u);
  VerifierRoundTrip(*rkey);
  auto lines = db::EnumCertInfo(data_ / "data" / "verifier.db");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE(lines->front().starts_with(kService + " (")) << lines->front();
}

TEST_F(Install, OldLayoutsMigrateToTheCurrentOne) {
  for (int version : {1, 3, 5}) {
    SCOPED_TRACE(version);
    TearDown();
    SetUp();
    ASSERT_EQ(RunInstall(fmt::format("--config-version {}", version)), 0) << Output();
    const json rec = Record();
    EXPECT_EQ(utils::GetConfig("config_version").value_or(""), std::to_string(version));
    {
      // The migrations run before key2 is initialised: an empty manager, version-1 rule.
      crypto::Key2Manager before(machine_, data_ / "private.key", data_ / "k2");
      updater::ConfigUpdater config(before, utils::ProcessSettings());
      auto st = updater::Update(config);
      ASSERT_TRUE(st) << st.error().Message();
    }
    utils::testing::ResetConfigCache();
    EXPECT_EQ(utils::GetConfig("config_version").value_or(""), "6");
    EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "agent");
    crypto::Key2Manager after(machine_, data_ / "private.key", data_ / "k2");
    ASSERT_TRUE(after.Init());
    EXPECT_EQ(after.GetKey2().value_or(Bytes{}), B64(rec["key2"]));
    auto private_key = after.GetPrivateKey();
    ASSERT_TRUE(private_key) << private_key.error().Message();
    EXPECT_EQ(sign::crypto::PublicKeyOf(*private_key).value_or(""), rec["publicKey"]);
    auto rkey = RKeyFromRecord(rec);
    VerifierRoundTrip(*rkey);
  }
}

// A run that fails after its keys were made (here the record cannot be written) leaves no
// freed block holding key2, raw or in the record's Base64 form.
TEST_F(Install, FailedRunLeavesNoKeyInFreedMemory) {
  system::Manager machine;
  crypto::Key2Manager v1(machine, data_ / "private.key", data_ / "k2");  // the version-1 rule
  auto key2 = v1.GetKey2();
  ASSERT_TRUE(key2) << key2.error().Message();
  const std::string raw(key2->begin(), key2->end());
  const std::string b64 = Base64Encode(*key2);
  Options o;
  o.tenant = "tenant-1";
  o.domain = "dir.example.test";
  o.config_version = 5;
  o.enrolment_out = (root_ / "missing" / "enrolment.json").string();
  std::vector<std::string> found;
  {
    q7::testing::FreedSecretWatch watch({raw, b64});
    auto run = install::Run(o);
    EXPECT_FALSE(run);
    found = watch.Stop();
  }
  EXPECT_TRUE(found.empty()) << "0 raw, 1 Base64: " << ::testing::PrintToString(found);
}

TEST_F(Install, RefusesBadOptions) {
  EXPECT_NE(RunInstall("--r-key-bytes 93"), 0);
  EXPECT_NE(RunInstall("--config-version 7"), 0);
  EXPECT_NE(RunInstall("--file-protection none"), 0);
  EXPECT_FALSE(fs::exists(data_ / "config_version"));
}

// The installation on the Linux host (this machine's layout), on a scratch tree: the service
// account becomes a system user in the tree's own passwd and shadow, and the "system"-mode
// verifier store opens through its logon.
class InstallOnLinuxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::ScratchLinuxRoot::Usable()) {
      GTEST_SKIP() << "the shadow tools change account files only as root";
    }
    host_.emplace("install_linux");
    root_ = host_->Path();
    utils::testing::ResetConfigCache();
  }
  void TearDown() override {
    host_.reset();
    utils::testing::ResetConfigCache();
  }

  static fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
  // The line of an account file of the tree that starts with "<name>:".
  std::string Line(std::string_view file, std::string_view name) {
    std::ifstream in(root_ / "etc" / file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(std::string(name) + ":")) return line;
    }
    return "";
  }
  static std::string Field(const std::string& line, int index) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= index && std::getline(in, f, ':'); ++i) {
    }
    return f;
  }

  std::optional<platform::testing::ScratchLinuxRoot> host_;
  fs::path root_;
};

TEST_F(InstallOnLinuxHost, LaysOutTheMachinesFoldersAndItsServiceAccount) {
  const bool had_machine_folder = fs::exists("/var/lib/velmq7ia");
  Options o;
  o.tenant = "tenant-1";
  o.domain = "dir.example.test";
  o.file_protection = "system";
  o.enrolment_out = (root_ / "enrolment.json").string();
  auto device = install::Run(o);
  ASSERT_TRUE(device) << device.error().Message();

  // Where the Linux host keeps things, with their modes.
  const fs::path data = root_ / "var/lib/velmq7ia/Velmora/Q7IdentityAgent";
  EXPECT_EQ(*utils::GetDataFolder(), data);
  EXPECT_EQ(Mode(root_ / "var/lib/velmq7ia"), static_cast<fs::perms>(0755));
  EXPECT_EQ(Mode(data), static_cast<fs::perms>(0755));
  EXPECT_EQ(Mode(data / "data"), fs::perms::owner_all);
  for (const char* secret : {"k2", "private.key", "config_version"}) {
    EXPECT_EQ(Mode(data / secret), fs::perms::owner_read | fs::perms::owner_write) << secret;
  }
  EXPECT_EQ(Mode(root_ / "enrolment.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::is_empty(root_ / "var/lib/velmq7ia/certstore"));
  EXPECT_EQ(utils::GetConfig("domain").value_or(""), "dir.example.test");
  EXPECT_EQ(utils::GetConfig("file_protection").value_or(""), "system");
  EXPECT_EQ(fs::exists("/var/lib/velmq7ia"), had_machine_folder) << "wrote outside the tree";

  // The service account: a system user without login, home or group memberships.
  const std::string passwd = Line("passwd", kService);
  ASSERT_FALSE(passwd.empty());
  EXPECT_LT(std::stoul(Field(passwd, 2)), 1000u);
  EXPECT_EQ(Field(passwd, 5), "/nonexistent");
  EXPECT_EQ(Field(passwd, 6), "/usr/sbin/nologin");
  EXPECT_TRUE(Field(Line("shadow", kService), 1).starts_with("$"));
  EXPECT_EQ(Field(Line("group", "sudo"), 3), "");
  EXPECT_EQ(Field(Line("group", "users"), 3), "");

  // Its password is derived from the r key, and the store opens through its logon.
  const json rec = [&] {
    std::ifstream in(root_ / "enrolment.json");
    return json::parse(in);
  }();
  db::randomDb rdb;
  ASSERT_TRUE(rdb.InitWithPath((data / "random.db").string()));
  auto sealed = rdb.RandomKeyByMaster();
  ASSERT_TRUE(sealed);
  auto master = Base64Decode(rec["masterKey"].get<std::string>());
  ASSERT_TRUE(master);
  auto r = crypto::Decrypt(*sealed, *master);
  ASSERT_TRUE(r);
  crypto::Protector rkey;
  ASSERT_TRUE(rkey.Set(*r));
  auto b64 = rkey.NewRandomKeyString();
  ASSERT_TRUE(b64);
  const WipingString password(b64->substr(0, 127));
  rkey.DestroyRandomKeyString();
  const std::string_view first(password.data(), password.size());
  EXPECT_TRUE(platform::LocalAccounts().CheckPassword(kService, first).value_or(false));
  auto vdb = std::make_shared<db::verifierDb>(utils::ProcessSettings());
  auto st = vdb->Init(rkey);
  ASSERT_TRUE(st) << st.error().Message();
  auto lines = db::EnumCertInfo(data / "data" / "verifier.db");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE(lines->front().starts_with(kService + " (")) << lines->front();

  // A second installation with --force keeps the one account and gives it the new password.
  o.force = true;
  ASSERT_TRUE(install::Run(o));
  std::ifstream in(root_ / "etc/passwd");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find(kService), all.rfind(kService));
  EXPECT_FALSE(platform::LocalAccounts().CheckPassword(kService, first).value_or(true));
}

}  // namespace
}  // namespace q7::install
