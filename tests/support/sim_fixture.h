// For tests only: a temporary host root laid out by the installation program, enrolled in a
// directory simulator that runs as a real process over TLS on loopback. The fixture owns both
// and ends the simulator it started. Its bodies are compiled once, in q7_sim_fixture
// (sim_fixture.cpp), which knows where the simulator and the installer are; only what must be a
// template stays here.
#pragma once

#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/testing/temp_host_root.h"

namespace q7::service::testing {

namespace bp = boost::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTenant = "tenant-agent";

std::string ReadAll(const fs::path& p);
void WriteAll(const fs::path& p, std::string_view text);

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
  SimFixture();
  ~SimFixture() override;

  void SetUp() override;
  void TearDown() override;

  fs::path Data(std::string_view name = {}) const;
  std::string Status() const;
  std::string ServiceLog() const;

  json Control(std::string_view method, std::string_view path, const json& body = {});
  std::size_t Received(std::string_view channel);

  platform::testing::TempHostRoot root_{"service"};
  bp::ipstream sim_out_;
  bp::child sim_;
  std::string server_;
  std::uint16_t control_ = 0;
  json enrolment_;
  std::string device_;
};

}  // namespace q7::service::testing
