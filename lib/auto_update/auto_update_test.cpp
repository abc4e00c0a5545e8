// Self-update against the directory simulator over real HTTPS, with the msiexec stand-in
// started for real.
#include "lib/auto_update/auto_update.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/utils/config.h"
#include "lib/utils/syslock.h"
#include "tests/support/upgrade_rig.h"
#include "tests/support/websocket.h"

namespace q7::auto_update {
namespace {

// The stop signal of an update that is never stopped.
const std::stop_token kRunning;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::PackageBytes;
using testing::UpgradeRig;
using testing::Uploaded;

fs::path g_root;

class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = std::make_unique<UpgradeRig>(g_root, g_root / "sim", Q7_MSIEXEC_DIR);
  }
  static void TearDownTestSuite() { rig.reset(); }
  void SetUp() override {
    UpgradeRig::Clear();
    rig->TrustTestCa();
    SetTransferLimits({});
    log_mark_ = websocket::testing::ReadLog(g_root).size();
  }
  // What was logged since the test began.
  std::string NewLog() const { return websocket::testing::ReadLog(g_root).substr(log_mark_); }

  static inline std::unique_ptr<UpgradeRig> rig;
  std::size_t log_mark_ = 0;
};

TEST_F(UpdateTest, TheAgentsOwnBuildNumberDoesNothing) {
  const auto pkg = rig->Upload("same.msi", PackageBytes(1000, 1));
  ASSERT_TRUE(Update("1", "0", "0", "00386", pkg.url, pkg.md5, kRunning));
  EXPECT_NE(NewLog().find("deviceUpgrade version is the same as current version 00386"),
            std::string::npos);
  EXPECT_EQ(rig->Downloads("same.msi"), 0u);
  EXPECT_FALSE(fs::exists(UpgradeRig::Installers()));
  EXPECT_TRUE(UpgradeRig::Installs().empty());
}

// A lower build is installed as well as a higher one; a second message with the same checksum
// reuses the package already in the folder.
TEST_F(UpdateTest, AnotherBuildIsFetchedCheckedInstalledAndReused) {
  for (const char* build : {"380", "387"}) {
    SCOPED_TRACE(build);
    UpgradeRig::Clear();
    const std::string name = std::string("agent-") + build + ".msi";
    const std::string bytes = PackageBytes(300 * 1024, build[2]);  // several TLS records
    const auto pkg = rig->Upload(name, bytes);

    ASSERT_TRUE(Update("1", "0", "1", build, pkg.url, pkg.md5, kRunning));
    auto installs = UpgradeRig::Installs(1);
    ASSERT_EQ(installs.size(), 1u);
    const fs::path package = installs[0].package;
    EXPECT_EQ(package.parent_path(), UpgradeRig::Installers());
    EXPECT_TRUE(
        std::regex_match(package.filename().string(), std::regex("installer-[0-9a-f]{8}\\.msi")))
        << package;
    EXPECT_EQ(installs[0].size, bytes.size());
    EXPECT_EQ(installs[0].md5, pkg.md5);
    struct stat st {};
    ASSERT_EQ(::stat(package.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the package must be owner-only";

    ASSERT_TRUE(Update("1", "0", "1", build, pkg.url, pkg.md5, kRunning));
    installs = UpgradeRig::Installs(2);
    ASSERT_EQ(installs.size(), 2u);
    EXPECT_EQ(installs[1].package, package.string());
    EXPECT_EQ(rig->Downloads(name), 1u) << "the second update must not download again";
  }
  const std::string log = NewLog();
  EXPECT_NE(log.find("deviceUpgrade from '386' to '380'"), std::string::npos);
  EXPECT_NE(log.find("No md5-matched file exists, download from '"), std::string::npos);
  EXPECT_NE(log.find("match, use it"), std::string::npos);
  EXPECT_NE(log.find("RunInstaller '"), std::string::npos);
}

// Whatever body arrives is saved and judged by its checksum alone.
TEST_F(UpdateTest, AWrongChecksumOrAnErrorPageFailsWithTheChecksumMessage) {
  const auto pkg = rig->Upload("agent-390.msi", PackageBytes(4096, 7));
  std::string upper = pkg.md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string url;
    std::string checksum;
  } cases[] = {
      {"upper-case checksum", pkg.url, upper},
      {"error page", pkg.url.substr(0, pkg.url.rfind('/')) + "/no-such.msi", pkg.md5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeRig::Clear();  // else the error page case would find the good package of the first
    auto st = Update("1", "0", "0", "390", c.url, c.checksum, kRunning);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("file checksum not match for '" +
                                        UpgradeRig::Installers().string()),
              std::string::npos)
        << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with("' != '" + c.checksum + "'"))
        << st.error().Message();
    EXPECT_NE(NewLog().find("getFile failed, file checksum not match"), std::string::npos);
  }
  // An upper-case checksum never matches what is already in the folder: every attempt downloads
  // again (the wrong files stay until the next start), and nothing ran.
  EXPECT_EQ(rig->Downloads("agent-390.msi"), 1u);
  EXPECT_FALSE(Update("1", "0", "0", "390", pkg.url, upper, kRunning));
  EXPECT_EQ(rig->Downloads("agent-390.msi"), 2u);
  EXPECT_TRUE(UpgradeRig::Installs().empty());
}

TEST_F(UpdateTest, TransfersThatCannotBeTrustedOrStallFail) {
  const auto pkg = rig->Upload("agent-391.msi", PackageBytes(64 * 1024, 9));
  const auto stalled = rig->Upload("stalled.msi", PackageBytes(64 * 1024, 3), 1000);
  auto other_ca = dirsim::GenerateCa(g_root / "other-ca");
  ASSERT_TRUE(other_ca);
  const struct {
    const char* name;
    std::string url;
    std::string trust;  // SSL_CERT_FILE
    const char* proxy;  // https_proxy
    const char* message;
  } cases[] = {
      {"server certificate from an untrusted CA", pkg.url, other_ca->ca_cert.string(), "",
       "SSL certificate problem"},
      {"server stops sending", stalled.url, rig->Ca().ca_cert.string(), "",
       "no data received for 1 s"},
      {"scheme other than https", "file:///etc/hostname", rig->Ca().ca_cert.string(), "",
       "Protocol \"file\" not supported"},
      // The package is the agent's next program: only a server certificate may vouch for it.
      {"plain http", "http://127.0.0.1:9/agent-391.msi", rig->Ca().ca_cert.string(), "",
       "plain http refused: packages are fetched over https only"},
      // The standard proxy variable is honoured: a proxy that is not there fails the transfer.
      {"proxy that refuses", pkg.url, rig->Ca().ca_cert.string(), "http://127.0.0.1:9",
       "127.0.0.1 port 9"},
  };
  SetTransferLimits({.connect_timeout = 5s, .stall_time = 1s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    if (*c.proxy) ::setenv("https_proxy", c.proxy, 1);
    auto st = Update("1", "0", "0", "391", c.url, pkg.md5, kRunning);
    ::unsetenv("https_proxy");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
    EXPECT_NE(NewLog().find("getFile failed, Get "), std::string::npos);
  }
  EXPECT_TRUE(UpgradeRig::Installs().empty());
}

// Redirects are followed while they stay on https, and their bodies are not saved; one to plain
// http is refused before anything is asked of that address; a chain that never ends is cut off.
TEST_F(UpdateTest, RedirectsStayOnHttpsAndAnEndlessChainFails) {
  const std::string bytes = PackageBytes(10 * 1024, 6);
  const auto pkg = rig->Upload("agent-394.msi", bytes);
  const auto moved = rig->Upload("moved.msi", "", std::nullopt, "redirectTo=" + pkg.url);
  ASSERT_TRUE(Update("1", "0", "0", "394", moved.url, pkg.md5, kRunning));
  auto installs = UpgradeRig::Installs(1);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].size, bytes.size());
  EXPECT_EQ(rig->Downloads("agent-394.msi"), 1u);

  UpgradeRig::Clear();
  const std::string plain = "http://127.0.0.1:9/agent-394.msi";
  const auto downgrade = rig->Upload("downgrade.msi", "", std::nullopt, "redirectTo=" + plain);
  auto st = Update("1", "0", "0", "394", downgrade.url, pkg.md5, kRunning);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("redirect from https to http refused (\"" + plain + "\")"),
            std::string::npos)
      << st.error().Message();

  const auto loop = rig->Upload("loop.msi", "", std::nullopt, "redirectTo=loop.msi");
  st = Update("1", "0", "0", "394", loop.url, pkg.md5, kRunning);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("/packages/loop.msi\": stopped after 10 redirects"),
            std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(UpgradeRig::Installs().empty());
  EXPECT_TRUE(fs::is_empty(UpgradeRig::Installers())) << "a failed transfer leaves no file";
}

// A server that keeps sending, but too slowly or too much, is cut off by the whole download's
// deadline or the size limit (the settings "download_timeout" and "download_max_size"), well
// before the stall time; nothing is installed and no partial file is left.
TEST_F(UpdateTest, DownloadsAreBoundedInTimeAndSize) {
  const auto drip = rig->Upload("drip.msi", PackageBytes(4096, 7), std::nullopt, "dripMs=20");
  const auto big = rig->Upload("big.msi", PackageBytes(256 * 1024, 8));
  const struct {
    const char* name;
    const char* setting;
    const char* value;
    Uploaded pkg;
    const char* message;
  } cases[] = {
      {"a byte every 20 ms", "download_timeout", "1", drip, "download not finished within 1 s"},
      {"larger than the limit", "download_max_size", "100000", big,
       "package larger than 100000 bytes"},
  };
  SetTransferLimits({.connect_timeout = 5s, .stall_time = 30s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(utils::SetConfig(c.setting, c.value));
    const auto start = std::chrono::steady_clock::now();
    auto st = Update("1", "0", "0", "396", c.pkg.url, c.pkg.md5, kRunning);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(utils::SetConfig(c.setting, ""));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.message), std::string::npos) << st.error().Message();
    EXPECT_LT(took, 20s) << "ended by the stall time, not the bound";
    EXPECT_TRUE(fs::is_empty(UpgradeRig::Installers())) << "a failed transfer leaves no file";
  }
  EXPECT_TRUE(UpgradeRig::Installs().empty());
  // Within its bounds the same package arrives whole.
  ASSERT_TRUE(Update("1", "0", "0", "396", big.url, big.md5, kRunning));
  EXPECT_EQ(UpgradeRig::Installs(1).size(), 1u);
}

// A port on loopback that nothing listens on at the moment.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A real HTTP proxy (tinyproxy) on loopback, allowed to tunnel to `connect_port`; ended when
// the test ends.
class Tinyproxy {
 public:
  Tinyproxy(const fs::path& dir, int connect_port)
      : log_(dir / "tinyproxy.log"), port_(FreePort()) {
    fs::create_directories(dir);
    const fs::path conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                        << "MaxClients 8\nLogLevel Info\nLogFile \"" << log_.string() << "\"\n"
                        << "ConnectPort " << connect_port << "\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(kBinary, kBinary, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !Accepts(port_); ++i) ::usleep(10000);
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static bool Installed() { return fs::exists(kBinary); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::stringstream ss;
    ss << std::ifstream(log_).rdbuf();
    return ss.str();
  }

 private:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";
  fs::path log_;
  int port_;
  pid_t pid_ = -1;
};

// Through a real proxy: https by a CONNECT tunnel, redirects included; a host that NO_PROXY
// lists is reached directly.
TEST_F(UpdateTest, TransfersGoThroughTheProxyTheEnvironmentNames) {
  if (!Tinyproxy::Installed())
    GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap installs it)";
  const std::string bytes = PackageBytes(20 * 1024, 8);
  const auto pkg = rig->Upload("agent-395.msi", bytes);
  const auto moved = rig->Upload("moved-395.msi", "", std::nullopt, "redirectTo=" + pkg.url);
  const std::string port =
      pkg.url.substr(pkg.url.rfind(':') + 1, pkg.url.find('/', 8) - pkg.url.rfind(':') - 1);
  Tinyproxy proxy(g_root / "proxy", std::stoi(port));
  ::setenv("https_proxy", proxy.Url().c_str(), 1);
  auto st = Update("1", "0", "0", "395", moved.url, pkg.md5, kRunning);
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + port), std::string::npos) << log;
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(UpgradeRig::Installs(1).size(), 1u);

  UpgradeRig::Clear();
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", "localhost, 127.0.0.1", 1);
  st = Update("1", "0", "0", "395", pkg.url, pkg.md5, kRunning);
  for (const char* v : {"https_proxy", "no_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rig->Downloads("agent-395.msi"), 2u);
}

// Only the HTTPS variables choose the proxy, as for the directory connection: an ALL_PROXY
// that names a SOCKS proxy (which the agent does not speak) leaves the transfer direct.
TEST_F(UpdateTest, AllProxyDoesNotChooseTheProxy) {
  const auto pkg = rig->Upload("agent-396.msi", PackageBytes(2048, 7));
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:9", 1);
  auto st = Update("1", "0", "0", "396", pkg.url, pkg.md5, kRunning);
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rig->Downloads("agent-396.msi"), 1u);
}

TEST_F(UpdateTest, AServiceStopEndsADownloadInProgress) {
  const auto stalled = rig->Upload("stalled-stop.msi", PackageBytes(64 * 1024, 4), 10);
  std::stop_source service;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    service.request_stop();
  });
  auto st = Update("1", "0", "0", "392", stalled.url, "0123", service.get_token());
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(utils::ErrServiceAborted())) << st.error().Message();
}

TEST_F(UpdateTest, AnInstallerThatCannotStartFailsTheUpdate) {
  const auto pkg = rig->Upload("agent-393.msi", PackageBytes(2048, 5));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto st = Update("1", "0", "0", "393", pkg.url, pkg.md5, kRunning);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exec: \"msiexec\": executable file not found in PATH");
  EXPECT_NE(NewLog().find("RunInstaller failed for '" + UpgradeRig::Installers().string()),
            std::string::npos);
}

}  // namespace
}  // namespace q7::auto_update

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  q7::auto_update::g_root = q7::websocket::testing::InitTestLogging("q7_auto_update_test");
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(q7::auto_update::g_root);
  return rc;
}
