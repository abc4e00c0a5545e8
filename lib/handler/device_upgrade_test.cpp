// The "deviceUpgrade" handler bound into a route table of a real signed conversation with the
// directory simulator: the simulator pushes the message, the package comes over HTTPS, and the
// msiexec stand-in really runs.
#include "lib/handler/device_upgrade.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lib/utils/config.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "sign/crypto/crypto.h"
#include "tests/support/upgrade_rig.h"
#include "tests/support/websocket.h"

namespace q7::handler {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using auto_update::testing::PackageBytes;
using auto_update::testing::UpgradeRig;

fs::path g_root;
constexpr const char* kDevice = "6b1f6a3e-2222-4c3b-9c7e-000000000002";

// Waits up to 10 s for `text` to appear in the log after `from`.
bool LogShows(std::size_t from, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (websocket::testing::ReadLog(g_root).find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(DeviceUpgradeTest, PushedUpgradesAreInstalledAndBadOnesOnlyLogged) {
  UpgradeRig rig(g_root, g_root / "sim", Q7_MSIEXEC_DIR);
  auto key = sign::crypto::GenerateRsaKey(2048);
  ASSERT_TRUE(key);
  auto pub = sign::crypto::PublicKeyOf(*key);
  ASSERT_TRUE(pub);
  ASSERT_EQ(rig.Sim().Control("POST", "/tenants", R"({"id":"t1"})").status, 200);
  ASSERT_EQ(
      rig.Sim()
          .Control(
              "POST", "/devices",
              json{{"id", kDevice}, {"tenant", "t1"}, {"publicKey", *pub}, {"status", "approved"}}
                  .dump())
          .status,
      200);
  auto conn = websocket::GetConnection(kDevice, "t1",
                                       "localhost:" + std::to_string(rig.Sim().Port()), *key);
  ASSERT_TRUE(conn) << conn.error().Message();
  const Context service;  // outlives the queue the route holds
  websocket::conversation conv;
  auto route = websocket::NewMessageRoute();
  route.AddRoute("deviceUpgrade",
                 std::make_shared<DeviceUpgrade>(std::make_shared<UpgradeQueue>(service)));
  conv.Reset();
  conv.SetConn(*conn);
  conv.SetRouteMap(std::move(route));
  std::jthread run([&] { conv.Run(); });

  const auto pkg = rig.Upload("agent-380.msi", PackageBytes(100 * 1024, 2));
  const auto push = [&](const json& data) {
    auto r = rig.Sim().Control(
        "POST", "/push",
        json{{"device", kDevice}, {"channel", "deviceUpgrade"}, {"data", data}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const json upgrade{{"major", "1"},          {"minor", "0"},   {"hotfix", "0"},
                     {"build_number", "380"}, {"url", pkg.url}, {"checksum", pkg.md5}};

  push(upgrade);
  auto installs = UpgradeRig::Installs(1);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].md5, pkg.md5);
  EXPECT_EQ(fs::path(installs[0].package).parent_path(), UpgradeRig::Installers());

  std::size_t mark = websocket::testing::ReadLog(g_root).size();
  json bad_type = upgrade;
  bad_type["build_number"] = 380;
  push(bad_type);
  EXPECT_TRUE(LogShows(mark, "Fail to parse device upgrade: "));

  mark = websocket::testing::ReadLog(g_root).size();
  json wrong_sum = upgrade;
  wrong_sum["checksum"] = "00000000000000000000000000000000";
  push(wrong_sum);
  EXPECT_TRUE(LogShows(mark, "Failed to update, file checksum not match for '"));
  EXPECT_EQ(UpgradeRig::Installs().size(), 1u) << "nothing but the good package may be installed";

  // The conversation is still serving after the failures: the good one installs again.
  push(upgrade);
  EXPECT_EQ(UpgradeRig::Installs(2).size(), 2u);

  // A download that drips does not hold the dispatcher: a message sent after it is handled while
  // it runs, and an upgrade sent meanwhile is installed once the slow one has run out of time.
  ASSERT_TRUE(utils::SetConfig("download_timeout", "3"));
  const auto slow = rig.Upload("agent-381.msi", PackageBytes(4096, 3), std::nullopt, "dripMs=20");
  json slow_upgrade = upgrade;
  slow_upgrade["build_number"] = "381";
  slow_upgrade["url"] = slow.url;
  slow_upgrade["checksum"] = slow.md5;
  mark = websocket::testing::ReadLog(g_root).size();
  push(slow_upgrade);
  EXPECT_TRUE(LogShows(mark, "download from '" + slow.url));
  push(upgrade);
  ASSERT_EQ(
      rig.Sim()
          .Control(
              "POST", "/push",
              json{{"device", kDevice}, {"channel", "afterTheUpgrade"}, {"data", json::object()}}
                  .dump())
          .status,
      200);
  EXPECT_TRUE(LogShows(mark, "Unknown message 'afterTheUpgrade'"));
  EXPECT_TRUE(LogShows(mark, "download not finished within 3 s"))
      << websocket::testing::ReadLog(g_root).substr(mark);
  const std::string log = websocket::testing::ReadLog(g_root);
  EXPECT_LT(log.find("Unknown message 'afterTheUpgrade'", mark),
            log.find("download not finished within 3 s", mark))
      << "the dispatcher waited for the download";
  EXPECT_EQ(UpgradeRig::Installs(3).size(), 3u);
  ASSERT_TRUE(utils::SetConfig("download_timeout", ""));

  (void)rig.Sim().Control("POST", "/drop", json{{"device", kDevice}}.dump());
  run.join();
}

}  // namespace
}  // namespace q7::handler

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::handler::g_root = q7::websocket::testing::InitTestLogging("q7_handler_upgrade_test");
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(q7::handler::g_root);
  return rc;
}
