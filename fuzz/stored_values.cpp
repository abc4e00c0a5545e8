// Values read back from the data folder, which anyone with access to the disk may have
// changed: the key file "k2", version files and integer settings. Input: a selector byte,
// then the file's text. Properties: "k2" that reads writes back to a text that reads to the
// same record; a version file or an integer setting reads only from sign and digits, and to
// the value those digits name; a setting reads back exactly as written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/crypto/key2.h"
#include "lib/updater/version_file.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/testing/reset.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"

namespace {

namespace fs = std::filesystem;
using q7::fuzz::Check;

bool SignAndDigits(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of sign-and-digits text, when it fits a long long.
bool ValueOf(std::string_view s, long long& out) {
  errno = 0;
  const std::string copy(s);
  char* end = nullptr;
  out = std::strtoll(copy.c_str(), &end, 10);
  return errno == 0 && end == copy.c_str() + copy.size();
}

// The host these readers run on: the files area of a folder, the one area they use. Reaching
// any other area is a fault of the target itself, and ends it.
class FilesHost final : public q7::platform::Host {
 public:
  explicit FilesHost(const fs::path& root)
      : files_(q7::platform::posix::NewFiles(root / "ProgramData")) {}
  q7::platform::Files& files() override { return *files_; }
  q7::platform::Accounts& accounts() override { Unused(); }
  q7::platform::Registry& registry() override { Unused(); }
  q7::platform::Facts& facts() override { Unused(); }
  q7::platform::Pipes& pipes() override { Unused(); }
  q7::platform::Processes& processes() override { Unused(); }
  q7::platform::ServiceControl& service_control() override { Unused(); }
  q7::platform::CertStore& certificates() override { Unused(); }
  q7::platform::FileEncryption& encryption() override { Unused(); }
  q7::platform::Clock& clock() override { Unused(); }

 private:
  [[noreturn]] static void Unused() { std::abort(); }
  const std::unique_ptr<q7::platform::Files> files_;
};

// The host root: a folder in the working directory (scripts/fuzz runs each target in a
// temporary one, removed afterwards; libFuzzer may end the process without running exit
// handlers).
const fs::path& Root() {
  static const fs::path root = [] {
    fs::path p = fs::current_path() / ("q7-host-root-" + std::to_string(getpid()));
    fs::create_directories(p);
    static FilesHost host(p);
    q7::platform::Host::SetDefault(&host);
    return p;
  }();
  return root;
}

void Key2(std::string_view text) {
  auto info = q7::crypto::Key2Info::FromJson(text);
  if (!info) return;
  const std::string json = info->ToJson();
  auto again = q7::crypto::Key2Info::FromJson(json);
  Check(again.has_value() && again->Version == info->Version && again->Salt == info->Salt &&
        again->Body == info->Body && again->ToJson() == json);
}

void VersionFile(std::string_view text) {
  const fs::path path = Root() / "version";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    std::fclose(f);
  }
  auto v = q7::updater::getVersionFromFile(path);
  if (!v) return;
  long long expect = 0;
  Check(SignAndDigits(text) && ValueOf(text, expect) && expect == *v);
  // What is written reads back.
  Check(q7::updater::setVersionToFile(path, *v).has_value());
  auto again = q7::updater::getVersionFromFile(path);
  Check(again.has_value() && *again == *v);
}

void Setting(std::string_view text) {
  static bool folder = [] {
    auto dir = q7::utils::GetDataFolder("");
    if (dir) fs::create_directories(*dir);
    return dir.has_value();
  }();
  Check(folder);
  Check(q7::utils::SetConfig("fuzz_setting", text).has_value());
  q7::utils::testing::ResetConfigCache();
  auto raw = q7::utils::GetConfig("fuzz_setting");
  Check(raw.has_value() && *raw == text);
  const long long a = q7::utils::GetIntConfig("fuzz_setting", -1);
  const long long b = q7::utils::GetIntConfig("fuzz_setting", -2);
  if (a == -1 && b == -2) return;  // not an integer
  long long expect = 0;
  Check(a == b && SignAndDigits(text) && ValueOf(text, expect) && expect == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  (void)Root();
  const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: Key2(text); break;
    case 1: VersionFile(text); break;
    default: Setting(text); break;
  }
  return 0;
}
