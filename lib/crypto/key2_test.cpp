#include "lib/crypto/key2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "platform/testing/temp_host_root.h"
#include "tests/support/freed_secrets.h"

namespace q7::crypto {
namespace {

namespace fs = std::filesystem;

// The machine as key2 sees it: a volume identity and whether hardware identifiers answer.
struct FakeSystem : system::ISystemUuid {
  std::string volume = "bbbbbbbb-0000-0000-0000-000000000002";
  bool hw_ok = true;
  Result<std::string> GetSystemVolumeUuid() const override {
    if (volume.empty()) return Error("cannot find system volume 'C:'");
    return volume;
  }
  Result<system::HardwareIdInfo> HwIdInfo() const override {
    if (!hw_ok) return Error("GetSystemFirmwareTable dry run: access denied");
    return system::HardwareIdInfo{"SN", "UUID"};
  }
};

std::string Hex(const Bytes& b) { return HexEncode(b); }

Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

class Key2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("q7-key2-{}-{}", getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteK2(const std::string& text) { std::ofstream(dir_ / "k2") << text; }
  std::unique_ptr<Key2Manager> Manager() {
    return std::make_unique<Key2Manager>(sys_, dir_ / "private.key", dir_ / "k2");
  }
  platform::testing::TempHostRoot host_{"key2"};
  fs::path dir_;
  FakeSystem sys_;
  static inline int counter_ = 0;
};

TEST_F(Key2Test, DerivationRules) {
  Key2Info v2;
  v2.Version = 2;
  v2.Salt = Seq(32);
  struct Case {
    std::string k2;
    std::string want_hex;
  } cases[] = {
      {R"({"version":1})", "8006c57d100df6d0cf6e3b479c6cf357"},  // MD5: 16 bytes
      {R"({"version":0})", "8006c57d100df6d0cf6e3b479c6cf357"},
      {v2.ToJson(), "8840c0edb0031a2aa17950cd263d862875f708d9a8115362199183b01606342c"},  // SHA-256
      // A stored body is key2 itself, whatever the version.
      {R"({"version":2,"s":"AAAA","b":"AQIDBA=="})", "01020304"},
      {R"({"version":1,"b":"AQIDBA=="})", "01020304"},
  };
  for (const auto& c : cases) {
    WriteK2(c.k2);
    auto m = Manager();
    ASSERT_TRUE(m->Init()) << c.k2;
    auto key = m->GetKey2();
    ASSERT_TRUE(key) << c.k2;
    EXPECT_EQ(Hex(*key), c.want_hex) << c.k2;
  }

  // Another salt, another key.
  v2.Salt = Seq(32, 1);
  WriteK2(v2.ToJson());
  auto m = Manager();
  ASSERT_TRUE(m->Init());
  EXPECT_EQ(m->GetKey2()->size(), 32u);
  EXPECT_NE(Hex(*m->GetKey2()), "8840c0edb0031a2aa17950cd263d862875f708d9a8115362199183b01606342c");

  // An unidentifiable system volume fails every derivation.
  sys_.volume.clear();
  EXPECT_EQ(m->GetKey2().error().Message(),
            "GetSystemVolumeUuid failed, cannot find system volume 'C:'");
}

TEST_F(Key2Test, InitWithoutKeyFileFallsBackAndWritesNothing) {
  auto a = Manager();
  auto b = Manager();
  ASSERT_TRUE(a->Init());
  ASSERT_TRUE(b->Init());
  EXPECT_EQ(a->Version(), 2);
  EXPECT_EQ(a->GetKey2()->size(), 32u);
  EXPECT_NE(*a->GetKey2(), *b->GetKey2()) << "a fresh salt per start";
  EXPECT_FALSE(fs::exists(dir_ / "k2"));

  // No hardware identifiers: a random stored body, which needs no volume identity.
  sys_.hw_ok = false;
  auto c = Manager();
  ASSERT_TRUE(c->Init());
  sys_.volume.clear();
  auto key = c->GetKey2();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 32u);

  // An unreadable or undecodable key file is the one failure of Init.
  for (const char* bad :
       {"", "{", R"({"version":"2"})", R"({"version":2,"s":"not base64!"})", "[1]"}) {
    WriteK2(bad);
    EXPECT_FALSE(Manager()->Init()) << bad;
  }
}

TEST_F(Key2Test, KeyFileFormat) {
  Key2Info info;
  info.Version = 2;
  info.Salt = Seq(3);
  EXPECT_EQ(info.ToJson(), R"({"version":2,"s":"AAEC"})");
  info.Body = Seq(2, 9);
  EXPECT_EQ(info.ToJson(), R"({"version":2,"s":"AAEC","b":"CQo="})");
  ASSERT_TRUE(info.SaveToFile(dir_ / "k2"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "k2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Key2Info back;
  ASSERT_TRUE(back.LoadFromFile(dir_ / "k2"));
  EXPECT_EQ(back.Version, 2);
  EXPECT_EQ(back.Salt, info.Salt);
  EXPECT_EQ(back.Body, info.Body);
  EXPECT_EQ(Key2Info::FromJson(R"({"version":1,"s":null})")->Salt.size(), 0u);
}

TEST_F(Key2Test, PrivateKeyIsSealedUnderKey2) {
  WriteK2(R"({"version":1})");
  auto m = Manager();
  ASSERT_TRUE(m->Init());
  const std::string pem = "MIIEowIBAAKCAQEA-private-key-text";
  ASSERT_TRUE(m->SetPrivateKey(pem));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), pem.size() + 28);
  EXPECT_EQ(*m->GetPrivateKey(), pem);

  // Moved to another system volume: key2 differs and the file no longer opens.
  sys_.volume = "cccccccc-0000-0000-0000-000000000003";
  auto moved = m->GetPrivateKey();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Message().starts_with("failed to decrypt ("));
  fs::remove(dir_ / "private.key");
  EXPECT_FALSE(m->GetPrivateKey());
}

// Writing and reading "k2" leaves no freed block holding the key material, in Base64 (the
// file's form) or raw.
TEST_F(Key2Test, KeyFileRoundTripLeavesNoCopyInFreedMemory) {
  const Bytes salt = Seq(32, 100);
  const Bytes body = Seq(32, 7);
  const std::string salt64 = Base64Encode(salt);
  const std::string body64 = Base64Encode(body);
  const std::string_view raw_body(reinterpret_cast<const char*>(body.data()), body.size());
  const std::string plain = "-----BEGIN PRIVATE KEY-----\nMIIwatched\n-----END PRIVATE KEY-----\n";
  std::vector<std::string> found;
  {
    q7::testing::FreedSecretWatch watch({salt64, body64, raw_body, plain});
    {
      Key2Info info;
      info.Version = 2;
      info.Salt = salt;
      info.Body = body;
      ASSERT_TRUE(info.SaveToFile(dir_ / "k2"));
      Key2Info back;
      ASSERT_TRUE(back.LoadFromFile(dir_ / "k2"));
      EXPECT_EQ(back.Body, body);
      auto m = Manager();
      ASSERT_TRUE(m->Init());
      ASSERT_TRUE(m->SetPrivateKey(plain));
      auto opened = m->GetPrivateKey();
      ASSERT_TRUE(opened);
      EXPECT_TRUE(*opened == plain);
      SecureZero(*opened);
    }
    found = watch.Stop();
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace q7::crypto
