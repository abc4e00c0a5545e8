// For tests only: a temporary host root laid out by the installation program, enrolled in a
// directory simulator that runs as a real process over TLS on loopback. The fixture owns both
// and ends the simulator it started.
#pragma once

#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/testing/temp_host_root.h"
#include "tools/q7-directory-sim/control_client.h"

namespace q7::service::testing {

namespace bp = boost::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "tenant-agent";

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bp::ipstream ca_out;
    ASSERT_EQ(bp::system(Q7_DIRECTORY_SIM, "ca", "--out", (root_.Path() / "ca").string(),
                         bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > ca_out),
              0);
    const json ca = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));
    ::setenv("SSL_CERT_FILE", ca["ca"].get<std::string>().c_str(), 1);
    sim_ = bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_.Path() / "sim").string(),
                     "--cert", ca["cert"].get<std::string>(), "--key", ca["key"].get<std::string>(),
                     bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > sim_out_);
    std::string line;
    ASSERT_TRUE(std::getline(sim_out_, line)) << "the simulator printed no ports";
    const json ports = json::parse(line);
    server_ = "localhost:" + std::to_string(ports["port"].get<int>());
    control_ = ports["control_port"].get<std::uint16_t>();

    const fs::path record = root_.Path() / "enrolment.json";
    ASSERT_EQ(bp::system(Q7_INSTALL, "--tenant", kTenant, "--domain", server_, "--enrolment-out",
                         record.string(), bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                         bp::std_out > bp::null),
              0);
    enrolment_ = json::parse(ReadAll(record));
    fs::remove(record);
    device_ = enrolment_["deviceId"];
    Control("POST", "/tenants", json{{"id", kTenant}});
    Control("POST", "/devices",
            json{{"id", device_},
                 {"tenant", kTenant},
                 {"publicKey", enrolment_["publicKey"]},
                 {"status", "approved"},
                 {"metaKey", enrolment_["deviceMetaKey"]}});
  }

  void TearDown() override {
    sim_.terminate();
    sim_.wait();
  }

  fs::path Data(std::string_view name = {}) const {
    return root_.Path() / "ProgramData/Velmora/Q7IdentityAgent" / name;
  }
  std::string Status() const { return ReadAll(Data("device_status")); }
  std::string ServiceLog() const { return ReadAll(Data("log/service.log")); }

  json Control(std::string_view method, std::string_view path, const json& body = {}) {
    auto answer = dirsim::CallControl(control_, method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
    return json::parse(answer->body);
  }
  std::size_t Received(std::string_view channel) {
    return Control("GET",
                   "/messages?device=" + device_ + "&channel=" + std::string(channel))["messages"]
        .size();
  }

  platform::testing::TempHostRoot root_{"service"};
  bp::ipstream sim_out_;
  bp::child sim_;
  std::string server_;
  std::uint16_t control_ = 0;
  json enrolment_;
  std::string device_;
};

}  // namespace q7::service::testing
