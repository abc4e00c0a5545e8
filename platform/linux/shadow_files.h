// Readers of the machine's account files as the shadow tools write them: passwd, shadow,
// group (with gshadow beside it, which only the tools touch) and login.defs, all under one
// root folder ("" for the machine itself). Reading never changes a file; every change goes
// through the tools (platform/linux/accounts.h). Pure functions over one snapshot; safe from
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/wiping_allocator.h"

namespace q7::platform::linux_host {

struct PasswdEntry {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

// The password field keeps its hash, so it lives in wiping memory.
struct ShadowEntry {
  std::string name;
  WipingString password;
  std::optional<long> expire;  // days since 1970-01-01; none when the field is empty
};

struct GroupEntry {
  std::string name;
  std::uint32_t gid = 0;
  std::vector<std::string> members;
};

struct AccountFiles {
  std::vector<PasswdEntry> passwd;
  std::vector<ShadowEntry> shadow;
  std::vector<GroupEntry> group;

  const PasswdEntry* User(std::string_view name) const;
  const ShadowEntry* Shadow(std::string_view name) const;
  const GroupEntry* Group(std::string_view name) const;
  const GroupEntry* GroupById(std::uint32_t gid) const;
};

// Lines that are empty, comments or of another format ("+" NIS entries, too few fields,
// numbers that do not parse) are skipped: the tools keep them, and so does every reader.
std::vector<PasswdEntry> ParsePasswd(std::string_view text);
std::vector<ShadowEntry> ParseShadow(std::string_view text);
std::vector<GroupEntry> ParseGroup(std::string_view text);

// "<root>/etc/<name>", or "/etc/<name>" for an empty root.
std::filesystem::path EtcFile(const std::filesystem::path& root, std::string_view name);

// passwd, shadow and group of `root`. A missing or unreadable file is an error: the tools
// would refuse to work on such a machine too.
Result<AccountFiles> ReadAccountFiles(const std::filesystem::path& root);

// The value of one key of login.defs ("UID_MIN"), or nullopt when the file or key is absent.
std::optional<std::string> LoginDefsValue(std::string_view text, std::string_view key);

}  // namespace q7::platform::linux_host
