/*
 * Turns the settings file into a LinuxHostConfig, then that configuration into the set of areas
 * the host is composed of. Loading stops at the first line it cannot accept and checks the uid
 * range once the whole file is read. The constructor passes the finished areas to its base class
 * and itself keeps just the root path.
 */
#include "platform/linux/linux_host.h"

#include <charconv>
#include <fstream>

#include "platform/certstore.h"
#include "platform/clock.h"
#include "platform/efs.h"
#include "platform/facts.h"
#include "platform/files.h"
#include "platform/linux/logind.h"
#include "platform/pipe.h"
#include "platform/posix/posix_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace q7::platform::linux_host {
namespace {

// A carriage return counts as blank, so a file with CRLF line ends reads the same. The result is a
// view into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The number must fill the whole text: "12a" stops at the 'a' and is refused, as are an empty
// text, a sign and a value over 32 bits.
Result<std::uint32_t> ParseId(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return Errorf("'{}' is not a number from 0 to 4294967295", text);
  }
  return v;
}

}  // namespace

Result<LinuxHostConfig> LoadLinuxHostConfig(const std::filesystem::path& root) {
  LinuxHostConfig config;
  config.root = root;
  config.accounts.root = root == "/" ? std::filesystem::path() : root;
  const auto file = root / "etc/velmq7ia/host.conf";
  std::ifstream in(file);
  if (!in) return config;  // no file: the defaults
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = line;
    text = Trim(text.substr(0, text.find('#')));
    if (text.empty()) continue;
    const auto eq = text.find('=');
    const auto where = [&] { return fmt::format("{} line {}", file.string(), number); };
    if (eq == std::string_view::npos) return Errorf("{}: expected \"key = value\"", where());
    const auto key = Trim(text.substr(0, eq));
    const auto value = Trim(text.substr(eq + 1));
    auto& a = config.accounts;
    if (key == "admins_group" || key == "users_group") {
      if (!IsValidLoginName(value)) return Errorf("{}: '{}' is not a group name", where(), value);
      (key == "admins_group" ? a.admins_group : a.users_group) = std::string(value);
    } else if (key == "administrator" || key == "guest") {
      // An empty value skips the name check, so "guest =" replaces the default name with an empty
      // one.
      if (!value.empty() && !IsValidLoginName(value)) {
        return Errorf("{}: '{}' is not an account name", where(), value);
      }
      (key == "administrator" ? a.administrator : a.guest) = std::string(value);
    } else if (key == "uid_min" || key == "uid_max") {
      auto id = ParseId(value);
      if (!id) return Errorf("{}: {}", where(), id.error());
      (key == "uid_min" ? a.uid_min : a.uid_max) = *id;
    } else {
      return Errorf("{}: unknown key '{}'", where(), key);
    }
  }
  // getline ends the loop at the end of the file and on a read error alike; this tells them apart,
  // so a half-read file is not taken as complete.
  if (in.bad()) return Errorf("{}: read failed", file.string());
  // Checked after the loop because the two limits may come in either order.
  const auto ranges = ResolveRanges(config.accounts);
  if (ranges.uid_min == 0 || ranges.uid_min > ranges.uid_max) {
    return Errorf("{}: the uid range {}-{} is empty or includes root", file.string(),
                  ranges.uid_min, ranges.uid_max);
  }
  return config;
}

namespace {

HostAreas LinuxAreas(LinuxHostConfig config) {
  const std::filesystem::path& root = config.root;
  HostAreas a;
  auto sessions = std::make_shared<LogindSessions>();
  // The accounts get the session object by reference, so `used` holds its shared pointer; it must
  // be dereferenced before the move below empties it.
  a.accounts = std::make_unique<LinuxAccounts>(std::move(config.accounts), *sessions);
  a.used.push_back(std::move(sessions));
  a.files = posix::NewFiles(root / "var/lib/velmq7ia");
  a.registry = posix::NewRegistryFile(root / "etc/velmq7ia/registry.json");
  a.facts = posix::NewMachineFacts();
  a.pipes = posix::NewSocketPipes(root / "run/velmq7ia");
  a.processes = posix::NewProcesses({});
  a.service_control = posix::NewConsoleServiceControl();
  a.certificates = posix::NewCertFolders(root / "var/lib/velmq7ia/certstore");
  // Takes a reference to the certificate area, which therefore has to be created first.
  a.encryption =
      posix::NewEfsSidecar(root / "var/lib/velmq7ia/certstore/efs.json", *a.certificates);
  a.clock = posix::NewSystemClock();
  return a;
}

}  // namespace

// `config` is copied into LinuxAreas, not moved: the base is built before root_, which still reads
// config.root.
LinuxHost::LinuxHost(LinuxHostConfig config)
    : ComposedHost(LinuxAreas(config)), root_(config.root) {}

}  // namespace q7::platform::linux_host
