/*
 * Builds a working setup for a test and gives it ways to look inside. SetUp runs in a fixed order:
 * the CA command yields the certificate and key that the simulator serves with, the simulator
 * prints the ports, the installer enrols against that address, and its record supplies the id and
 * keys registered through Control. Control needs the control port, so it works only after the
 * ports are read.
 */
#include "tests/support/sim_fixture.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include "tools/q7-directory-sim/control_client.h"

namespace q7::service::testing {

// A file that cannot be opened reads as "", so Status and ServiceLog can be polled before it
// exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

SimFixture::SimFixture() = default;
SimFixture::~SimFixture() = default;

void SimFixture::SetUp() {
  bp::ipstream ca_out;
  ASSERT_EQ(bp::system(Q7_DIRECTORY_SIM, "ca", "--out", (root_.Path() / "ca").string(),
                       bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > ca_out),
            0);
  // Read only after the command has exited, so its output must fit in the pipe's buffer.
  const json ca = json::parse(std::string(std::istreambuf_iterator<char>(ca_out), {}));
  ::setenv("SSL_CERT_FILE", ca["ca"].get<std::string>().c_str(), 1);
  sim_ = bp::child(Q7_DIRECTORY_SIM, "serve", "--state", (root_.Path() / "sim").string(), "--cert",
                   ca["cert"].get<std::string>(), "--key", ca["key"].get<std::string>(),
                   bp::env["Q7_HOST_ROOT"] = root_.Path().string(), bp::std_out > sim_out_);
  std::string line;
  // Blocks, with no time limit, until the simulator prints its first line.
  ASSERT_TRUE(std::getline(sim_out_, line)) << "the simulator printed no ports";
  const json ports = json::parse(line);
  server_ = "localhost:" + std::to_string(ports["port"].get<int>());
  control_ = ports["control_port"].get<std::uint16_t>();

  const fs::path record = root_.Path() / "enrolment.json";
  // The installer inherits SSL_CERT_FILE, set above; bp::env only adds Q7_HOST_ROOT.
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

void SimFixture::TearDown() {
  sim_.terminate();
  // Reaps the process before the fixture's members are destroyed.
  sim_.wait();
}

fs::path SimFixture::Data(std::string_view name) const {
  return root_.Path() / "ProgramData/Velmora/Q7IdentityAgent" / name;
}
std::string SimFixture::Status() const { return ReadAll(Data("device_status")); }
std::string SimFixture::ServiceLog() const { return ReadAll(Data("log/service.log")); }

json SimFixture::Control(std::string_view method, std::string_view path, const json& body) {
  // A null body, the default, is sent as empty text rather than "null".
  auto answer = dirsim::CallControl(control_, method, path, body.is_null() ? "" : body.dump());
  EXPECT_TRUE(answer) << answer.error().Message();
  if (!answer) return {};
  EXPECT_EQ(answer->status, 200) << method << " " << path << ": " << answer->body;
  return json::parse(answer->body);
}

std::size_t SimFixture::Received(std::string_view channel) {
  // If the call gets no answer, Control records a failure and returns null, which counts here as
  // 0.
  return Control("GET",
                 "/messages?device=" + device_ + "&channel=" + std::string(channel))["messages"]
      .size();
}

}  // namespace q7::service::testing
