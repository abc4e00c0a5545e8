/*
 * Turns a file's whole content into an int and writes an int back as decimal text, in a form the
 * reader accepts again.
 */
#include "lib/updater/version_file.h"

#include <fmt/format.h>

#include <climits>
#include <string>
#include <string_view>

#include "lib/utils/data_folder.h"

namespace q7::updater {

namespace fs = std::filesystem;

Result<int> getVersionFromFile(const fs::path& path) {
  auto text = utils::ReadFileToBytes(path);
  if (!text) return text.error();
  std::string_view s = *text;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const std::string shown = fmt::format("{:?}", s.substr(0, 64));
  if (digits.empty()) return Errorf("parsing {}: invalid syntax", shown);
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("parsing {}: invalid syntax", shown);
    v = v * 10 + (c - '0');
    // The bound sits one past INT_MAX so that the digits of INT_MIN, 2147483648, survive until the
    // sign is applied; leaving the loop here also keeps v from overflowing on long input.
    if (v > static_cast<long long>(INT_MAX) + 1)
      return Errorf("parsing {}: value out of range", shown);
  }
  if (s.front() == '-') v = -v;
  if (v > INT_MAX || v < INT_MIN) return Errorf("parsing {}: value out of range", shown);
  return static_cast<int>(v);
}

Status setVersionToFile(const fs::path& path, int version) {
  return utils::WriteFile(path, std::to_string(version), 0600);
}

}  // namespace q7::updater
