// The "system" protection mode end to end through the host's certificate store, file-encryption
// lists, account store and impersonation; the certificate operations on their own; and the
// clean-ups under DBCritical. One host root for the whole program, because DBCritical's lock
// file is fixed when the lock is first made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/protector.h"
#include "lib/db/efs.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/user/context/accounts.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/flag_watcher.h"
#include "platform/accounts.h"
#include "platform/certstore.h"
#include "platform/efs.h"
#include "platform/logon.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"

namespace q7::db {
namespace {

using user::context::kServiceAccountName;

namespace fs = std::filesystem;

const fs::path& Root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("q7_db_system_" + std::to_string(::getpid()));
    fs::remove_all(r);
    fs::create_directories(r);
    return r;
  }();
  // The program's host for its whole run.
  static platform::SimulatedHost host(root);
  static const platform::testing::ScopedDefaultHost chosen(host);
  return root;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { (void)Root(); }
  void TearDown() override { fs::remove_all(Root()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Thumb(const Bytes& der) {
  auto info = platform::ParseCertificate(der);
  EXPECT_TRUE(info);
  return HexEncode(info->thumbprint);
}

// Adds a certificate for `name` with the given usages to "TrustedPeople"; gives its thumbprint.
std::string AddCertFor(std::string_view name,
                       std::vector<std::string_view> usages = {"1.3.6.1.4.1.311.10.3.4"}) {
  auto der = platform::CreateSelfSignedCertificate(name, usages);
  EXPECT_TRUE(der) << der.error().Message();
  auto thumb = platform::AddCertificateToStore(platform::kStoreTrustedPeople, *der);
  EXPECT_TRUE(thumb) << thumb.error().Message();
  return *thumb;
}

void AddAccount(std::string_view name, std::string_view password) {
  platform::NewUser u;
  u.name = std::string(name);
  auto st = platform::LocalAccounts().AddUser(u, password);
  ASSERT_TRUE(st) << st.error().Message();
}

// A fresh folder of its own for each test, inside the shared host root.
class Certs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    ASSERT_TRUE(platform::SetFolderEncrypted(dir_, true));
  }
  // A new file encrypted for the local system account.
  fs::path NewFile(std::string_view name) {
    fs::path p = dir_ / name;
    auto st = platform::CreateFileAsCaller(p);
    EXPECT_TRUE(st) << st.error().Message();
    return p;
  }
  fs::path dir_;
};

TEST_F(Certs, AddCertPicksTheFirstMatchingCertificate) {
  AddAccount("certuser1", "pw");
  // A store file that is no certificate at all is passed over.
  fs::create_directories(Root() / "certstore" / "TrustedPeople");
  std::ofstream(Root() / "certstore" / "TrustedPeople" / "000000-junk.pem") << "not a certificate";
  AddCertFor("CERTUSER1");                         // the name differs in letter case
  AddCertFor("certuser1", {"1.3.6.1.5.5.7.3.1"});  // no file-encryption usage
  AddCertFor("certuser1", {});                     // no usage extension at all
  const std::string first =
      AddCertFor("certuser1", {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.4"});
  const std::string second = AddCertFor("certuser1");

  auto hashes = LookupUserFileEncryptHash("certuser1");
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, (std::vector<std::string>{first, second}));

  const fs::path file = NewFile("a.db");
  ASSERT_TRUE(AddCert(file, "certuser1"));
  auto lines = EnumCertInfo(file);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_TRUE((*lines)[0].starts_with("SYSTEM (")) << (*lines)[0];
  EXPECT_EQ((*lines)[1], fmt::format("certuser1 ({})", first));

  AddAccount("certuser2", "pw");
  AddCertFor("CertUser2");
  auto missing = AddCert(file, "certuser2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to find cert for 'certuser2' (cert not found)");
  auto unknown = AddCert(file, "nobody-here");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("unable to find cert for 'nobody-here' ("));

  // A file outside an encrypted folder cannot take users.
  fs::create_directories(Root() / "plain");
  const fs::path plain = Root() / "plain" / "p.db";
  ASSERT_TRUE(platform::CreateFileAsCaller(plain));
  auto not_encrypted = AddCert(plain, "certuser1");
  ASSERT_FALSE(not_encrypted);
  EXPECT_TRUE(not_encrypted.error().Message().starts_with("add cert failed(6007, "))
      << not_encrypted.error().Message();
}

TEST_F(Certs, RemoveCertTakesOnlyTheFirstEntryOfTheAccount) {
  AddAccount("certuser3", "pw");
  const std::string a = AddCertFor("certuser3");
  const fs::path file = NewFile("b.db");
  ASSERT_TRUE(AddCert(file, "certuser3"));
  // A second certificate of the same account, granted directly.
  auto der = platform::CreateFileEncryptionCertificate("certuser3");
  ASSERT_TRUE(der);
  auto sid = platform::LookupAccountName("certuser3");
  ASSERT_TRUE(sid);
  const platform::EncryptionCertificate extra[] = {{*sid, {platform::kX509AsnEncoding, *der}}};
  ASSERT_TRUE(platform::AddUsersToEncryptedFile(file, extra));

  AddAccount("certuser4", "pw");
  EXPECT_TRUE(RemoveCert(file, "certuser4"));  // nothing of that account: "no cert removed"
  ASSERT_EQ(EnumCertInfo(file)->size(), 3u);

  ASSERT_TRUE(RemoveCert(file, "certuser3"));
  auto lines = EnumCertInfo(file);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_TRUE((*lines)[0].starts_with("SYSTEM ("));
  EXPECT_EQ((*lines)[1], fmt::format("certuser3 ({})", Thumb(*der)));
  EXPECT_EQ((*lines)[1].find(a), std::string::npos);

  ASSERT_TRUE(RemoveCert(file, "SYSTEM"));
  // The system account is no longer on the list: it cannot open, change or list-and-edit it.
  EXPECT_EQ(platform::CheckFileAccess(file).error().Code(), platform::kErrorAccessDenied);
  EXPECT_TRUE(RemoveCert(file, "certuser3"));  // the refusal is only logged
  EXPECT_EQ(EnumCertInfo(file)->size(), 1u);
}

TEST_F(Certs, IsEncryptedAndImpersonation) {
  auto missing = IsEncrypted(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), ENOENT);
  EXPECT_TRUE(IsEncrypted(dir_).value_or(false));
  fs::create_directories(dir_ / "sub");
  EXPECT_FALSE(IsEncrypted(dir_ / "sub").value_or(true));
  EXPECT_TRUE(IsEncrypted(NewFile("c.db")).value_or(false));
  // A file replaced by someone else is a new, unencrypted file. The new one is made while the
  // old one still exists, so it cannot take over the old one's inode number.
  { std::ofstream(dir_ / "c.db.new") << "x"; }
  fs::rename(dir_ / "c.db.new", dir_ / "c.db");
  EXPECT_FALSE(IsEncrypted(dir_ / "c.db").value_or(true));

  AddAccount("certuser5", "right");
  auto wrong = Impersonate("certuser5", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "unable to run as service account (cannot logon user: The user name or password is "
            "incorrect.)");
  EXPECT_EQ(platform::CurrentThreadIdentity().sid, platform::kSidLocalSystem);

  ASSERT_TRUE(Impersonate("certuser5", "right"));
  const std::string sid = platform::CurrentThreadIdentity().sid;
  EXPECT_EQ(sid, *platform::LookupAccountName("certuser5"));
  std::string other_thread;
  std::thread([&] { other_thread = platform::CurrentThreadIdentity().sid; }).join();
  EXPECT_EQ(other_thread, platform::kSidLocalSystem) << "impersonation belongs to one thread";
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(platform::CurrentThreadIdentity().sid, platform::kSidLocalSystem);
}

// ---- the verifier store in "system" mode ----

class SystemMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto data = utils::GetDataFolder("data");
    ASSERT_TRUE(data);
    fs::create_directories(*data);
    ASSERT_TRUE(platform::SetFolderEncrypted(*data, true));
    ASSERT_TRUE(utils::SetConfig(kFileProtectionKey, kProtectionSystem));
    std::vector<std::uint8_t> k(96);
    ASSERT_TRUE(crypto::RandomBytes(k));
    key_bytes_ = k;
    AddCertFor(kServiceAccountName);
    Password() = ServicePassword(k);
    AddAccount(kServiceAccountName, Password());
  }
  static void TearDownTestSuite() {
    ASSERT_TRUE(utils::SetConfig(kFileProtectionKey, kProtectionAgent));
  }
  static std::string& Password() {
    static std::string p;
    return p;
  }
  static std::string ServicePassword(std::vector<std::uint8_t> k) {
    crypto::Protector p;
    EXPECT_TRUE(p.Set(k));
    auto b64 = p.NewBase64String();
    std::string out(b64->substr(0, 127));
    p.DestroyBase64String();
    return out;
  }
  static void Key(crypto::Protector& p) {
    std::vector<std::uint8_t> k = key_bytes_;
    ASSERT_TRUE(p.Set(k));
  }
  static inline std::vector<std::uint8_t> key_bytes_;
};

TEST_F(SystemMode, FirstOpenHandsTheFileToTheServiceAccount) {
  const fs::path file = *GetVerifierDbPath();
  ASSERT_FALSE(fs::exists(file));
  crypto::Protector key;
  Key(key);
  auto vdb = VerifierDb();
  auto st = vdb->Init(key);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(platform::CurrentThreadIdentity().sid, platform::kSidLocalSystem) << "reverted";

  auto lines = EnumCertInfo(file);
  ASSERT_TRUE(lines);
  auto thumbs = LookupUserFileEncryptHash(kServiceAccountName);
  ASSERT_TRUE(thumbs);
  EXPECT_EQ(*lines,
            (std::vector<std::string>{fmt::format("{} ({})", kServiceAccountName, thumbs->at(0))}));
  EXPECT_EQ(platform::CheckFileAccess(file).error().Code(), platform::kErrorAccessDenied)
      << "a thread that does not impersonate the service account cannot open it";

  // The connection opened under impersonation serves every thread afterwards.
  UserCtx u;
  u.UserID = "u1";
  u.Username = "alice";
  u.SrpVerifier = "v";
  u.SrpSalt = "s";
  u.UserStatus = "Active";
  std::thread([&] { EXPECT_TRUE(vdb->Insert(std::vector<UserCtx>{u})); }).join();
  EXPECT_EQ(vdb->GetByUserID("u1").value_or(UserCtx{}), u);

  // Opening the existing file again touches no certificate.
  crypto::Protector again_key;
  Key(again_key);
  auto again = std::make_shared<verifierDb>(utils::ProcessSettings());
  ASSERT_TRUE(again->Init(again_key));
  EXPECT_EQ(*EnumCertInfo(file), *lines);
  EXPECT_EQ(again->GetByUserID("u1").value_or(UserCtx{}), u);

  // Another r key gives another password: refused, the thread left as it was.
  crypto::Protector other;
  std::vector<std::uint8_t> k(96, 7);
  ASSERT_TRUE(other.Set(k));
  auto refused = std::make_shared<verifierDb>(utils::ProcessSettings())->Init(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "impersonate: unable to run as service account (cannot logon user: The user name or "
            "password is incorrect.)");
  EXPECT_EQ(platform::CurrentThreadIdentity().sid, platform::kSidLocalSystem);

  // An r key too short for the 127-character password is refused before any logon.
  crypto::Protector short_key;
  std::vector<std::uint8_t> s(93, 1);
  ASSERT_TRUE(short_key.Set(s));
  auto too_short = std::make_shared<verifierDb>(utils::ProcessSettings())->Init(short_key);
  ASSERT_FALSE(too_short);
  EXPECT_NE(too_short.error().Message().find("too short"), std::string::npos);
}

TEST_F(SystemMode, CleanUpsDestroyTheVerifierAndEmptyTheRandomStore) {
  crypto::Protector key;
  Key(key);
  ASSERT_TRUE(VerifierDb()->Init(key));
  const fs::path vfile = *GetVerifierDbPath();
  ASSERT_TRUE(fs::exists(vfile));
  ASSERT_TRUE(RandomDb().Init());
  RandomDbUserCtx ru{"id", "name", "", false, "h", "m", UserStatus::kActive, 0};
  ASSERT_TRUE(RandomDb().InsertUser(std::vector{ru}));
  const Bytes sealed{1, 2, 3};
  ASSERT_TRUE(RandomDb().PutRandomKey("master", sealed, EncType::kMaster, "aes"));

  // While the service stops, a clean-up does nothing and says so: the wipe stays owed.
  bool stopping = true;
  utils::FlagWatcher flags;
  StoreCleanUp stores(RandomDb(), DBCritical(), flags, [&] { return stopping; });
  EXPECT_FALSE(stores.CleanUpRDBAndVDB());
  EXPECT_TRUE(stores.WipeOwed());
  stopping = false;
  EXPECT_TRUE(fs::exists(vfile));
  EXPECT_TRUE(RandomDb().RandomKeyByMaster());

  flags.Set({utils::kVerifierStoreReady});
  auto before = VerifierDb();
  ASSERT_TRUE(stores.CleanUpVDB());
  EXPECT_FALSE(fs::exists(vfile));
  EXPECT_FALSE(flags.Get(utils::kVerifierStoreReady));
  EXPECT_NE(VerifierDb(), before) << "a fresh instance after the destruction";
  EXPECT_FALSE(before->Initialized());
  EXPECT_TRUE(RandomDb().RandomKeyByMaster()) << "CleanUpVDB keeps the random store";

  // The next open makes a new file and hands it to the service account again.
  ASSERT_TRUE(VerifierDb()->Init(key));
  EXPECT_EQ(EnumCertInfo(vfile)->size(), 1u);

  ASSERT_TRUE(stores.CleanUpRDBAndVDB());
  EXPECT_FALSE(stores.WipeOwed());
  EXPECT_FALSE(fs::exists(vfile));
  EXPECT_FALSE(RandomDb().RandomKeyByMaster());
  std::vector<RandomDbUserCtx> users;
  ASSERT_TRUE(RandomDb().ListUsers(users));
  EXPECT_TRUE(users.empty());
  EXPECT_TRUE(fs::exists(*utils::GetDataFolder("random.db"))) << "the random file is kept";
  EXPECT_TRUE(DestroyVerifierDb()) << "nothing left to delete is not a failure";
}

}  // namespace
}  // namespace q7::db
