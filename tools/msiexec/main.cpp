// msiexec: the Windows installer as far as self-update needs it, for tests and the demo. Put on
// PATH, it is started as "msiexec /i PACKAGE /qn"; it checks exactly those three arguments,
// appends one JSON line {"time", "package", "size", "md5"} to "msiexec.jsonl" in the host root
// (Q7_HOST_ROOT) and exits 0. Wrong arguments or an unreadable package: a message on standard
// error and exit status 2 or 1; nothing is recorded.

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "platform/file.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"

namespace {

constexpr const char* kUsage = "usage: msiexec /i PACKAGE /qn";

struct Package {
  std::uint64_t size = 0;
  std::string md5;
};

std::optional<Package> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  q7::Hasher md5(q7::DigestAlgorithm::kMd5);
  Package p;
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    p.size += n;
    if (n > 0 && !md5.Write(std::string_view(buf.data(), n))) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  auto digest = md5.Sum();
  if (!digest) return std::nullopt;
  p.md5 = q7::HexEncode(*digest);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  static q7::platform::SimulatedHost host(q7::platform::HostRootFromEnvironment());
  q7::platform::Host::SetDefault(&host);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "/i" || args[1].empty() || args[2] != "/qn") {
    std::cerr << "msiexec: expected the three arguments \"/i\", a package path and \"/qn\"\n"
              << kUsage << "\n";
    return 2;
  }
  const std::string& package = args[1];
  auto read = Read(package);
  if (!read) {
    std::cerr << "msiexec: cannot read the package '" << package << "'\n";
    return 1;
  }
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  nlohmann::ordered_json line{{"time", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now)},
                              {"package", package},
                              {"size", read->size},
                              {"md5", read->md5}};
  const auto log = host.Root() / "msiexec.jsonl";
  auto f = q7::platform::File::Open(
      log, q7::platform::kOpenWrite | q7::platform::kOpenCreate | q7::platform::kOpenAppend, 0600);
  if (!f) {
    std::cerr << "msiexec: cannot open '" << log.string() << "': " << f.error().Message() << "\n";
    return 1;
  }
  if (auto st = f->Write(line.dump() + "\n"); !st) {
    std::cerr << "msiexec: cannot write '" << log.string() << "': " << st.error().Message() << "\n";
    return 1;
  }
  return f->Close() ? 0 : 1;
}
