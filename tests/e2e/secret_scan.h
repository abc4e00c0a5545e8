// For end-to-end tests: looks for secrets in every regular file under a folder, or in the memory
// of a running process, in each form the agent's code writes bytes in: raw, hexadecimal in lower
// and upper case, and Base64 (also when the secret sits at any byte offset inside a longer Base64
// text). A hit names the file (or memory region), the secret and the form and gives the offset;
// the secret itself is never part of a result, so a failing test prints nothing secret. Owns
// copies of the secrets and wipes them.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"

namespace q7::e2e {

struct SecretHit {
  std::string file;
  std::string secret;  // its name
  std::string form;    // "raw", "hex", "HEX", "base64"
  std::size_t offset = 0;
  std::string Describe() const {
    return file + ": " + secret + " (" + form + ") at offset " + std::to_string(offset);
  }
};

class SecretScanner {
 public:
  SecretScanner() = default;
  SecretScanner(const SecretScanner&) = delete;
  SecretScanner& operator=(const SecretScanner&) = delete;
  ~SecretScanner() {
    for (auto& s : secrets_) {
      for (auto& f : s.forms) SecureZero(f.text);
    }
  }

  // A secret of at least 6 bytes. `digits_only` marks a short numeric code (a one-time code):
  // it counts only as a whole number, not inside a longer run of digits (a timestamp), and is
  // looked for raw only.
  void Add(std::string name, std::span<const std::uint8_t> value, bool digits_only = false) {
    if (value.size() < 6) return;
    Secret s{std::move(name), digits_only, {}};
    s.forms.push_back({"raw", std::string(AsText(value))});
    if (!digits_only) {
      s.forms.push_back({"hex", HexEncode(value)});
      std::string upper = HexEncode(value);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      s.forms.push_back({"HEX", std::move(upper)});
      // Base64 at each of the three alignments: the characters that depend on the secret's
      // bytes alone (whole groups of four).
      for (std::size_t shift = 0; shift < 3; ++shift) {
        Bytes shifted(shift, 0);
        shifted.insert(shifted.end(), value.begin(), value.end());
        std::string b64 = Base64Encode(shifted);
        const std::size_t skip = shift == 0 ? 0 : 4;
        const std::size_t whole = (shifted.size() / 3) * 4;
        if (whole > skip + 4) s.forms.push_back({"base64", b64.substr(skip, whole - skip)});
        SecureZero(b64);
        SecureZero(shifted);
      }
    }
    secrets_.push_back(std::move(s));
  }
  void Add(std::string name, std::string_view text, bool digits_only = false) {
    Add(std::move(name), AsBytes(text), digits_only);
  }
  // A text looked for exactly as given (one form, "text"): for a secret whose other forms the
  // agent legitimately keeps in protected memory, or one known only in the context it travels in.
  void AddExact(std::string name, std::string_view text) {
    if (text.size() < 6) return;
    secrets_.push_back({std::move(name), false, {{"text", std::string(text)}}});
  }
  std::size_t Count() const { return secrets_.size(); }

  // Every hit in the readable memory of process `pid` (its /proc maps and mem; the caller must
  // be allowed to read them), each reported under the region's address range and name. Regions
  // that cannot be read (a device mapping) are counted in `unreadable`.
  std::vector<SecretHit> ScanProcess(int pid, std::size_t* bytes = nullptr,
                                     std::size_t* unreadable = nullptr) const {
    std::vector<SecretHit> hits;
    std::size_t scanned = 0, skipped = 0;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0 || !maps) {
      if (mem >= 0) ::close(mem);
      hits.push_back(
          {"/proc/" + std::to_string(pid) + "/mem", "(the scan itself)", "not readable", 0});
      return hits;
    }
    std::string region;
    for (std::string line; std::getline(maps, line);) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, name;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, name);
      if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
      const auto dash = range.find('-');
      const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
      const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
      region.resize(to - from);
      std::size_t got = 0;
      while (got < region.size()) {
        const ssize_t n =
            ::pread(mem, region.data() + got, region.size() - got, static_cast<off_t>(from + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < region.size()) {
        ++skipped;
        region.resize(got);
      }
      auto found = ScanText(range + " " + (name.empty() ? "[anonymous]" : name), region);
      hits.insert(hits.end(), found.begin(), found.end());
      scanned += got;
      SecureZero(region);
    }
    ::close(mem);
    if (bytes != nullptr) *bytes = scanned;
    if (unreadable != nullptr) *unreadable = skipped;
    return hits;
  }

  // Every hit in `text`, reported under the name `file`.
  std::vector<SecretHit> ScanText(const std::string& file, std::string_view text) const {
    std::vector<SecretHit> hits;
    for (const auto& s : secrets_) {
      for (const auto& f : s.forms) {
        for (auto at = text.find(f.text); at != std::string_view::npos;
             at = text.find(f.text, at + 1)) {
          if (s.digits_only) {
            const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
            const std::size_t end = at + f.text.size();
            const bool after =
                end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
            if (before || after) continue;
          }
          hits.push_back({file, s.name, f.name, at});
        }
      }
    }
    return hits;
  }

  // Every hit in the regular files under `root`, except those `skip` says to leave out (given
  // the path relative to `root`).
  template <class Skip>
  std::vector<SecretHit> ScanTree(const std::filesystem::path& root, Skip skip,
                                  std::size_t* files = nullptr) const {
    std::vector<SecretHit> hits;
    std::size_t scanned = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const auto rel = std::filesystem::relative(e.path(), root);
      if (skip(rel)) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      auto found = ScanText(rel.string(), text);
      hits.insert(hits.end(), found.begin(), found.end());
      SecureZero(text);
      ++scanned;
    }
    if (files != nullptr) *files = scanned;
    return hits;
  }

 private:
  struct Form {
    std::string name;
    std::string text;
  };
  struct Secret {
    std::string name;
    bool digits_only = false;
    std::vector<Form> forms;
  };
  std::vector<Secret> secrets_;
};

}  // namespace q7::e2e
