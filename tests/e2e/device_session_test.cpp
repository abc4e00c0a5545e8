// End to end: a machine laid out by the installation program joins the directory simulator the
// way the agent does on its first connection. Its sealed device key opens the signed
// connection, the directory hands over the master key, the master key opens the r key in the
// random store, and the r key opens the encrypted verifier store. The simulator and the
// installer run as real processes; the agent's side runs on the agent's own libraries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "lib/base/chan.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "lib/protocol/protocol.h"
#include "lib/utils/config.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/route_map.h"
#include "platform/simulated_host.h"
#include "platform/testing/default_host.h"
#include "tests/e2e/waits.h"
#include "tools/q7-directory-sim/control_client.h"

namespace q7 {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTenant = "tenant-e2e";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Passes every message of one channel to the test.
class Inbox : public websocket::MessageHandlerInterface {
 public:
  void Handle(std::string_view data) override { (void)got.Send(std::string(data)); }
  Chan<std::string> got{8};
};

class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("q7_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    host_.emplace(root_);
    chosen_.emplace(*host_);

    bp::ipstream ca_out;
    ASSERT_EQ(bp::system(Q7_DIRECTORY_SIM, "ca", "--out", (root_ / "ca").string(),
                         bp::env["Q7_HOST_ROOT"] = root_.string(), bp::std_out > ca_out),
              0);
    const json ca = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));
    ::setenv("SSL_CERT_FILE", ca["ca"].get<std::string>().c_str(), 1);

    sim_ = bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_ / "sim").string(), "--cert",
                     ca["cert"].get<std::string>(), "--key", ca["key"].get<std::string>(),
                     bp::env["Q7_HOST_ROOT"] = root_.string(), bp::std_out > sim_out_);
    std::string line;
    ASSERT_TRUE(std::getline(sim_out_, line)) << "the simulator printed no ports";
    const json ports = json::parse(line);
    server_ = "localhost:" + std::to_string(ports["port"].get<int>());
    control_ = ports["control_port"].get<std::uint16_t>();

    const fs::path record = root_ / "enrolment.json";
    ASSERT_EQ(bp::system(Q7_INSTALL, "--tenant", kTenant, "--domain", server_, "--enrolment-out",
                         record.string(), bp::env["Q7_HOST_ROOT"] = root_.string(),
                         bp::std_out > bp::null),
              0);
    enrolment_ = json::parse(ReadAll(record));
    ASSERT_EQ(fs::status(record).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The directory learns the device the way an administrator enrols it.
    Control("POST", "/tenants", json{{"id", kTenant}});
    Control("POST", "/devices",
            json{{"id", enrolment_["deviceId"]},
                 {"tenant", kTenant},
                 {"publicKey", enrolment_["publicKey"]},
                 {"status", "approved"},
                 {"metaKey", enrolment_["deviceMetaKey"]}});
    logger::ResetLogPathAndLogLevel(root_ / "agent.log", root_ / "component.debug");
  }

  void TearDown() override {
    sim_.terminate();
    sim_.wait();
    chosen_.reset();
    host_.reset();
    fs::remove_all(root_);
  }

  json Control(std::string_view method, std::string_view path, const json& body = {}) {
    auto answer = dirsim::CallControl(control_, method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body);
  }

  fs::path root_;
  std::optional<platform::SimulatedHost> host_;
  std::optional<platform::testing::ScopedDefaultHost> chosen_;
  bp::ipstream sim_out_;
  bp::child sim_;
  std::string server_;
  std::uint16_t control_ = 0;
  json enrolment_;
};

TEST_F(DeviceSessionTest, InstalledDeviceConnectsReceivesItsMasterKeyAndOpensItsStores) {
  // Settings and the device key come from the installed data folder.
  auto tenant = utils::GetConfig("tenant");
  auto domain = utils::GetConfig("domain");
  ASSERT_TRUE(tenant && domain);
  EXPECT_EQ(*tenant, kTenant);
  ASSERT_TRUE(crypto::Init());
  auto private_key = crypto::GetPrivateKey();
  ASSERT_TRUE(private_key) << private_key.error().Message();

  const std::string device = enrolment_["deviceId"];
  auto conn = websocket::GetConnection(device, *tenant, *domain, *private_key);
  ASSERT_TRUE(conn) << conn.error().Message();

  // The conversation asks for the master key and routes the answer to the test.
  auto meta_inbox = std::make_shared<Inbox>();
  auto status_inbox = std::make_shared<Inbox>();
  websocket::MessageRoute routes;
  routes.AddRoute(std::string(protocol::kChannelDeviceMetaKey), meta_inbox);
  routes.AddRoute("deviceStatus", status_inbox);
  auto& conversation = websocket::Conversation();
  conversation.Reset();
  conversation.SetConn(*conn);
  conversation.SetRouteMap(routes);
  std::jthread running([&] { conversation.Run(); });

  ASSERT_TRUE(
      conversation.BufferResponse(protocol::kChannelDeviceMetaKey, protocol::GetDeviceMetaKey{}));
  ASSERT_TRUE(conversation.BufferResponseJson("deviceStatus", std::string("{}")));
  auto meta = meta_inbox->got.Receive({}, e2e::Wait(20s));
  auto status = status_inbox->got.Receive({}, e2e::Wait(20s));
  ASSERT_TRUE(meta && status) << "no answer from the directory";
  EXPECT_EQ(json::parse(*status)["status"], "approved");

  // The master key opens the r key, the r key opens the encrypted verifier store.
  ASSERT_TRUE(crypto::DecryptMasterKey(json::parse(*meta)["key"].get<std::string>()));
  EXPECT_FALSE(crypto::IsMasterKeyEmpty());
  ASSERT_TRUE(db::RandomDb().Init());
  auto sealed_r = db::RandomDb().RandomKeyByMaster();
  ASSERT_TRUE(sealed_r) << sealed_r.error().Message();
  auto r_key = crypto::MasterDecrypt(*sealed_r);
  ASSERT_TRUE(r_key) << r_key.error().Message();
  ASSERT_TRUE(db::VerifierDb()->Init(**r_key));
  user::context::UserCtx alice;
  alice.UserID = "u-1";
  alice.Username = "alice";
  alice.SrpVerifier = "0a0b";
  alice.UserStatus = "Active";
  ASSERT_TRUE(db::VerifierDb()->Insert(std::span(&alice, 1)));
  auto stored = db::VerifierDb()->GetByUserID("u-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Username, "alice");

  // The directory saw the requests, and the secret never reached the agent's log.
  const json seen = Control("GET", "/messages?device=" + device + "&channel=deviceMetaKey");
  EXPECT_EQ(seen["messages"].size(), 1u);
  (void)conversation.Close();
  running.join();
  const std::string log = ReadAll(root_ / "agent.log");
  EXPECT_EQ(log.find(json::parse(*meta)["key"].get<std::string>()), std::string::npos);

  // Once the directory removes the device, its next connection is refused as such.
  Control("POST", "/devices/status", json{{"id", device}, {"status", "removed"}});
  auto refused = websocket::GetConnection(device, *tenant, *domain, *private_key);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), websocket::ErrServerRejected())) << refused.error().Message();
}

}  // namespace
}  // namespace q7
