// For tests only: a rig for self-updates over real HTTPS. Starts the directory simulator with a
// fresh test CA that the agent trusts through SSL_CERT_FILE, puts the msiexec stand-in first on
// PATH, makes the data folder in the current host root, and reads back what the stand-in
// recorded. One rig per test program; used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/data_folder.h"
#include "tools/q7-directory-sim/ca.h"
#include "tools/q7-directory-sim/server.h"

namespace q7::auto_update::testing {

struct Install {
  std::string package;
  std::uint64_t size = 0;
  std::string md5;
};

struct Uploaded {
  std::string url;
  std::string md5;
};

class UpgradeRig {
 public:
  // `host_root` is the test program's host root (the stand-in records into it); `dir` holds
  // the simulator's CA and state; `msiexec_dir` is the stand-in's folder.
  UpgradeRig(const std::filesystem::path& host_root, const std::filesystem::path& dir,
             const std::filesystem::path& msiexec_dir) {
    install_log_ = host_root / "msiexec.jsonl";
    auto ca = dirsim::GenerateCa(dir / "ca");
    if (!ca) throw std::runtime_error(ca.error().Message());
    ca_ = *ca;
    auto sim = dirsim::DirectorySim::Start({dir / "state", ca_.server_cert, ca_.server_key});
    if (!sim) throw std::runtime_error(sim.error().Message());
    sim_ = std::move(*sim);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (msiexec_dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    TrustTestCa();
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    auto data = utils::GetDataFolder();
    if (!data) throw std::runtime_error(data.error().Message());
    std::filesystem::create_directories(*data);
  }

  dirsim::DirectorySim& Sim() { return *sim_; }
  const dirsim::CaFiles& Ca() const { return ca_; }
  void TrustTestCa() { ::setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1); }

  // Uploads a package; with `stall_after` the simulator sends only that many bytes of it.
  // `serving` adds the simulator's other serving options as query text ("dripMs=N",
  // "redirectTo=LOCATION").
  Uploaded Upload(const std::string& name, const std::string& bytes,
                  std::optional<std::size_t> stall_after = std::nullopt,
                  const std::string& serving = "") {
    std::string target = "/packages/" + name;
    std::string query;
    if (stall_after) query = "stallAfter=" + std::to_string(*stall_after);
    if (!serving.empty()) query += (query.empty() ? "" : "&") + serving;
    if (!query.empty()) target += "?" + query;
    auto reply = sim_->Control("PUT", target, bytes);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto j = nlohmann::json::parse(reply.body);
    return {j.value("url", ""), j.value("md5", "")};
  }

  // How many GETs the simulator answered for the package.
  std::size_t Downloads(const std::string& name) {
    auto j = nlohmann::json::parse(sim_->Control("GET", "/packages", "").body);
    for (const auto& p : j["packages"]) {
      if (p["name"] == name) return p["downloads"].get<std::size_t>();
    }
    return 0;
  }

  static std::filesystem::path Installers() { return *utils::GetDataFolder("installers"); }
  static const std::filesystem::path& InstallLog() { return install_log_; }

  // What the stand-in recorded, waiting up to 10 s for the `n`th record (it runs detached).
  static std::vector<Install> Installs(std::size_t n = 0) {
    std::vector<Install> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      std::ifstream in(InstallLog());
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        out.push_back({j["package"], j["size"], j["md5"]});
      }
      if (out.size() >= n) break;
      ::usleep(10000);
    }
    return out;
  }

  // Forgets downloaded packages and recorded installs, as a service restart would the former.
  static void Clear() {
    std::error_code ec;
    std::filesystem::remove_all(Installers(), ec);
    std::filesystem::remove(InstallLog(), ec);
  }

 private:
  static inline std::filesystem::path install_log_;
  dirsim::CaFiles ca_;
  std::unique_ptr<dirsim::DirectorySim> sim_;
};

// Bytes that differ from package to package.
inline std::string PackageBytes(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

}  // namespace q7::auto_update::testing
