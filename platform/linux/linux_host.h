// The Linux host: this machine itself. Its areas, under a root folder ("/" on a real machine,
// a scratch tree in tests):
//   accounts and sessions   the machine's passwd/shadow/group through the shadow tools, its
//                           sessions through systemd-logind (platform/linux/accounts.h)
//   files                   the application-data folder <root>/var/lib/velmq7ia
//   registry                <root>/etc/velmq7ia/registry.json
//   pipes                   <root>/run/velmq7ia/
//   certificates, EFS       <root>/var/lib/velmq7ia/certstore/
//   facts, processes, stop signals, clock: the machine's own
// Settings of the host itself come from <root>/etc/velmq7ia/host.conf, "key = value" lines
// ('#' starts a comment): "admins_group" (default "sudo"), "users_group" ("users"),
// "administrator" (the built-in administrator's account name, default none), "guest"
// ("guest"), "uid_min"/"uid_max" (default: the root's login.defs). The login manager is
// reached on the system bus (DBUS_SYSTEM_BUS_ADDRESS names another, as for every sd-bus
// program). Owns its areas; safe from any thread, like every host.
#pragma once

#include <filesystem>
#include <memory>

#include "lib/base/result.h"
#include "platform/composed_host.h"
#include "platform/linux/accounts.h"

namespace q7::platform::linux_host {

struct LinuxHostConfig {
  std::filesystem::path root = "/";
  LinuxAccountsConfig accounts;  // its root is set from `root`
};

// Reads <root>/etc/velmq7ia/host.conf into a configuration for `root`; a missing file gives
// the defaults. Errors name the file, the line and what is wrong with it.
Result<LinuxHostConfig> LoadLinuxHostConfig(const std::filesystem::path& root);

class LinuxHost final : public ComposedHost {
 public:
  explicit LinuxHost(LinuxHostConfig config);

  const std::filesystem::path& Root() const { return root_; }

 private:
  const std::filesystem::path root_;
};

}  // namespace q7::platform::linux_host
