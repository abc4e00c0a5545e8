/*
 * Turns the text of the account files into vectors of entries and answers lookups over them by
 * linear search. ReadAccountFiles reads three files whole and hands each text to its parser, which
 * walks it with ForEachLine, cuts the lines with Fields and drops a line whose field count, name
 * or id does not fit. LoginDefsValue stands apart: it splits on white space, not colons, and takes
 * text its caller has already read. Parsed entries own their strings, so they outlive the text
 * they came from.
 */
#include "platform/linux/shadow_files.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/base/bytes.h"
#include "lib/base/error.h"
#include "platform/sys_error.h"

namespace q7::platform::linux_host {
namespace {

// The colon-separated fields of one line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the text of `line` and last only as long as it does. Empty fields count,
  // at the end too: "a::" gives three, which lets the parsers demand an exact number.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    // A last line without a newline is still handed on: find gives npos and substr takes the rest.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    f(line);
  }
}

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be one number in T's range: for an unsigned 32-bit id, "-1", "12a" and
  // "99999999999" all give nullopt, as does an empty field.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string> Members(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view m = list.substr(0, comma);
    // Empty names are dropped: "a,,b" gives a and b.
    if (!m.empty()) out.emplace_back(m);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

Result<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return LastSystemError(fmt::format("open {}", file.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return LastSystemError(fmt::format("read {}", file.string()));
  return text;
}

}  // namespace

// The first entry wins when a name appears twice. The pointer leads into this object's vector and
// goes stale once that vector changes or the object dies.
const PasswdEntry* AccountFiles::User(std::string_view name) const {
  for (const auto& e : passwd) {
    if (e.name == name) return &e;
  }
  return nullptr;
}
const ShadowEntry* AccountFiles::Shadow(std::string_view name) const {
  for (const auto& e : shadow) {
    if (e.name == name) return &e;
  }
  return nullptr;
}
const GroupEntry* AccountFiles::Group(std::string_view name) const {
  for (const auto& e : group) {
    if (e.name == name) return &e;
  }
  return nullptr;
}
const GroupEntry* AccountFiles::GroupById(std::uint32_t gid) const {
  for (const auto& e : group) {
    if (e.gid == gid) return &e;
  }
  return nullptr;
}

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() != 7 || f[0].empty()) return;
    const auto uid = Number<std::uint32_t>(f[2]);
    const auto gid = Number<std::uint32_t>(f[3]);
    if (!uid || !gid) return;
    out.push_back(
        {std::string(f[0]), *uid, *gid, std::string(f[4]), std::string(f[5]), std::string(f[6])});
  });
  return out;
}

std::vector<ShadowEntry> ParseShadow(std::string_view text) {
  std::vector<ShadowEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() != 9 || f[0].empty()) return;
    ShadowEntry e;
    e.name = std::string(f[0]);
    e.password.assign(f[1].begin(), f[1].end());
    // An expiry that is empty or not a number becomes nullopt and the entry stays, whereas a bad
    // uid in ParsePasswd drops the line.
    e.expire = Number<long>(f[7]);
    out.push_back(std::move(e));
  });
  return out;
}

std::vector<GroupEntry> ParseGroup(std::string_view text) {
  std::vector<GroupEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line);
    if (f.size() != 4 || f[0].empty()) return;
    const auto gid = Number<std::uint32_t>(f[2]);
    if (!gid) return;
    out.push_back({std::string(f[0]), *gid, Members(f[3])});
  });
  return out;
}

std::filesystem::path EtcFile(const std::filesystem::path& root, std::string_view name) {
  // `name` must be relative: the path operator / lets an absolute right side replace what stands
  // on its left.
  return (root.empty() ? std::filesystem::path("/") : root) / "etc" / name;
}

Result<AccountFiles> ReadAccountFiles(const std::filesystem::path& root) {
  AccountFiles files;
  auto passwd = ReadText(EtcFile(root, "passwd"));
  if (!passwd) return passwd.error();
  auto shadow = ReadText(EtcFile(root, "shadow"));
  if (!shadow) return shadow.error();
  auto group = ReadText(EtcFile(root, "group"));
  if (!group) return group.error();
  files.passwd = ParsePasswd(*passwd);
  files.shadow = ParseShadow(*shadow);
  SecureZero(shadow->data(), shadow->size());  // it held every password hash
  files.group = ParseGroup(*group);
  return files;
}

std::optional<std::string> LoginDefsValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k, v;
    // The key must match the whole first word, so SYS_UID_MIN is not UID_MIN. A key with no value
    // after it leaves an earlier setting in force.
    if (!(words >> k) || k.front() == '#' || k != key) continue;
    if (words >> v) found = v;  // the last setting wins, as the tools read it
  }
  return found;
}

}  // namespace q7::platform::linux_host
