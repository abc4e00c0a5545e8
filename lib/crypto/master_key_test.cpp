#include "lib/crypto/master_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/base64.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/key2.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"

namespace q7::crypto {
namespace {

namespace fs = std::filesystem;

// The package's key2 uses the version-1 rule on the system volume of a fixture host root.
class MasterKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("q7-master-{}", getpid());
    fs::create_directories(root_ / "facts");
    std::ofstream(root_ / "facts" / "volumes.json")
        << R"([{"name":"\\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002}\\","mount_points":["C:\\"]}])";
    host_ = std::make_unique<platform::SimulatedHost>(root_);
    chosen_ = std::make_unique<platform::testing::ScopedDefaultHost>(*host_);
  }
  static void TearDownTestSuite() {
    chosen_.reset();
    host_.reset();
    fs::remove_all(root_);
  }
  // The server's delivery of `master`: sealed under key2, in Base64.
  static std::string Delivery(const Bytes& master) {
    auto key2 = GetKey2();
    EXPECT_TRUE(key2);
    auto sealed = Encrypt(master, *key2);
    EXPECT_TRUE(sealed);
    return Base64Encode(*sealed);
  }
  static inline fs::path root_;
  static inline std::unique_ptr<platform::SimulatedHost> host_;
  static inline std::unique_ptr<platform::testing::ScopedDefaultHost> chosen_;
};

const Bytes kMasterA(32, 0xA1);
const Bytes kMasterB(16, 0xB2);
const Bytes kRKey(100, 0x5C);

TEST_F(MasterKeyTest, DeliveryThenDecryption) {
  // Before the master key arrives: fails on the cipher and leaves it empty.
  auto early = MasterDecrypt(*Encrypt(kRKey, kMasterA));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Message().starts_with("failed to new cipher ("))
      << early.error().Message();
  EXPECT_TRUE(IsMasterKeyEmpty());

  // Deliveries that cannot be opened leave the key as it was.
  EXPECT_FALSE(DecryptMasterKey("not base64!"));
  EXPECT_FALSE(DecryptMasterKey(Base64Encode(*Encrypt(kMasterA, Bytes(16, 1)))));
  EXPECT_TRUE(IsMasterKeyEmpty());

  ASSERT_TRUE(DecryptMasterKey(Delivery(kMasterA)));
  EXPECT_FALSE(IsMasterKeyEmpty());
  auto r = MasterDecrypt(*Encrypt(kRKey, kMasterA));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Bytes((*r)->Raw().begin(), (*r)->Raw().end()), kRKey);

  EXPECT_FALSE(DecryptMasterKey(Delivery(kMasterA).substr(4)));
  auto still = MasterDecrypt(*Encrypt(kRKey, kMasterA));
  EXPECT_TRUE(still) << "a failed delivery keeps the earlier master key";
  auto altered = *Encrypt(kRKey, kMasterA);
  altered[20] ^= 1;
  EXPECT_TRUE(MasterDecrypt(altered).error().Message().starts_with("failed to decrypt ("));
}

// Replacing the master key while other threads decrypt: every decryption sees one whole key
// (A or B), never a released page. Run under ThreadSanitizer and AddressSanitizer.
TEST_F(MasterKeyTest, ReplacementWhileOtherThreadsDecrypt) {
  const std::string delivery_a = Delivery(kMasterA);
  const std::string delivery_b = Delivery(kMasterB);
  const Bytes box_a = *Encrypt(kRKey, kMasterA);
  const Bytes box_b = *Encrypt(kRKey, kMasterB);
  ASSERT_TRUE(DecryptMasterKey(delivery_a));

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        auto r = MasterDecrypt(t % 2 ? box_a : box_b);
        if (r) {
          if (Bytes((*r)->Raw().begin(), (*r)->Raw().end()) != kRKey) ++wrong;
        } else if (!r.error().Message().starts_with("failed to decrypt (")) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(DecryptMasterKey(i % 2 ? delivery_a : delivery_b));
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  // The last delivery (A) is the one in use.
  EXPECT_TRUE(MasterDecrypt(box_a));
  EXPECT_FALSE(MasterDecrypt(box_b));
}

}  // namespace
}  // namespace q7::crypto
