// Update, the package search and the checksum. The transfer itself is in download.cpp.
#include "lib/auto_update/auto_update.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "lib/auto_update/internal.h"
#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/logger/logger.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/version.h"
#include "platform/process.h"

namespace q7::auto_update {

namespace fs = std::filesystem;

namespace {

// A decimal integer with an optional sign, as the whole text; anything else counts as 0.
long long BuildNumberOf(std::string_view text) { return ParseDecimal(text).value_or(0); }

long long AgentBuildNumber() {
  const std::string_view v = utils::kAgentVersion;
  // Without a '-', find returns npos and npos + 1 wraps to 0, so the whole version text is parsed.
  // With one, "1.0.0-386" yields 386.
  return BuildNumberOf(v.substr(v.find('-') + 1));
}

// "installer-" and 8 random lower-case hexadecimal digits, then ".msi".
Result<std::string> NewPackageName() {
  std::array<std::uint8_t, 4> random{};
  // Only a result of 1 means the bytes were filled in. Going on after a failure could use the
  // zeroed array and give package after package the same name.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("failed to make a package name: no random bytes");
  }
  return "installer-" + HexEncode(random) + ".msi";
}

}  // namespace

Status Update(std::string_view major, std::string_view minor, std::string_view hotfix,
              std::string_view build_number, std::string_view url, std::string_view checksum,
              std::stop_token stop) {
  const long long current = AgentBuildNumber();
  const long long received = BuildNumberOf(build_number);
  // Numbers are compared, not text, so a received "00386" equals a current build of 386 and
  // nothing is fetched.
  if (current == received) {
    LOG_INFO(Log(), "deviceUpgrade version is the same as current version {}", build_number);
    return {};
  }
  LOG_INFO(Log(), "deviceUpgrade from '{}' to '{}'", current, received);
  auto path = getFile(major, minor, hotfix, build_number, url, checksum, std::move(stop));
  if (!path) {
    LOG_ERROR(Log(), "getFile failed, {}", path.error());
    // The error is passed on unchanged, so a caller can still tell a service stop from other
    // failures.
    return path.error();
  }
  LOG_INFO(Log(), "RunInstaller '{}'", path->string());
  if (auto st = RunInstaller(*path); !st) {
    LOG_ERROR(Log(), "RunInstaller failed for '{}'", path->string());
    return st.error();
  }
  return {};
}

Result<fs::path> getFile(std::string_view, std::string_view, std::string_view, std::string_view,
                         std::string_view url, std::string_view checksum, std::stop_token stop) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder) return folder.error();
  std::error_code ec;
  // True only when the folder was made by this call, so an existing folder keeps its permissions.
  // If creation fails, the directory iterator below reports the missing folder.
  if (fs::create_directory(*folder, ec)) {
    (void)utils::SetFilePermForCredProvider(*folder, 0755);
  }

  std::vector<fs::directory_entry> entries;
  // Iteration order is unspecified, so the entries are collected first and sorted to make the
  // choice repeatable. The error_code forms do not throw on file system errors; a failure ends the
  // loop and is checked after it.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Errorf("open {}: {}", folder->string(), ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    auto md5 = getMd5(entry.path());
    // A file that cannot be hashed is passed over, so one unreadable entry does not stop the
    // search.
    if (md5 && *md5 == checksum) {
      LOG_INFO(Log(), "md5 of '{}' match, use it", entry.path().string());
      return entry.path();
    }
  }

  auto name = NewPackageName();
  if (!name) return name.error();
  const fs::path path = *folder / *name;
  LOG_INFO(Log(), "No md5-matched file exists, download from '{}' to '{}'", url, path.string());
  if (auto st = downloadFile(path, url, std::move(stop)); !st) return st.error();
  // The sum is taken from the file on disk, so it also covers what happened while saving and not
  // just what the server sent.
  auto md5 = getMd5(path);
  if (!md5) return md5.error();
  if (*md5 != checksum) {
    return Errorf("file checksum not match for '{}': '{}' != '{}'", path.string(), *md5, checksum);
  }
  return path;
}

Result<std::string> getMd5(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read the file", path.string());
  Hasher md5(DigestAlgorithm::kMd5);
  std::vector<char> buf(64 * 1024);
  // The last read usually comes up short and sets the fail state, yet its bytes still count, hence
  // the gcount test inside the loop. A file of 100000 bytes is hashed as 65536 and then 34464; an
  // empty file adds nothing and gets the MD5 of no data.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0 &&
        !md5.Write(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())))) {
      break;  // Sum reports the failure
    }
  }
  // Reaching the end sets eofbit and failbit but not badbit, so this catches only real read
  // errors, which would otherwise give the sum of a truncated file.
  if (in.bad()) return Errorf("read {}: input/output error", path.string());
  auto digest = md5.Sum();
  if (!digest) return digest.error();
  return HexEncode(*digest);
}

Status RunInstaller(const fs::path& path) {
  // /i installs the package and /qn runs without a user interface, so no one has to answer a
  // dialog. The status covers only the start; a later failure of the installation is not seen
  // here.
  const std::string args[] = {"/i", path.string(), "/qn"};
  return platform::StartOutsideService("msiexec", args);
}

}  // namespace q7::auto_update
