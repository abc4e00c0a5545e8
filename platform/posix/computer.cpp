/*
 * Finds the computer's name and converts text between UTF-8 and UTF-16. ComputerName asks the
 * default host's account store, and ComputerNameUtf16 converts that answer into a caller's buffer.
 * ComputerNameFrom works out a name from an override file or else the system's host name. Both
 * converters are strict: malformed input gives an error, not replacement characters.
 */
#include "platform/computer.h"

#include <unistd.h>

#include <cctype>
#include <fstream>

#include "platform/accounts.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/sys_error.h"

namespace q7::platform {

Result<std::string> ComputerName() { return Host::Default().accounts().ComputerName(); }

// Uses the first line of the file as it stands, without a trailing carriage return. A missing file
// or an empty first line falls through to the host name, which is put in upper case.
Result<std::string> posix::ComputerNameFrom(const std::filesystem::path& override_file) {
  std::ifstream in(override_file);
  if (in) {
    std::string name;
    std::getline(in, name);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) return name;
  }
  char buf[256] = {};
  // One byte less than the zeroed buffer, so the name ends in a null even if it is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return LastSystemError("gethostname");
  std::string name(buf);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// On success size is the length without the terminator; if the buffer is too small it is the room
// needed with it. For "PC01", four units fail with size 5 and five succeed with size 4.
Status ComputerNameUtf16(std::span<char16_t> buf, std::size_t& size) {
  auto name = ComputerName();
  if (!name) return name.error();
  auto wide = Utf8ToUtf16(*name);
  if (!wide) return wide.error();
  if (wide->size() + 1 > buf.size()) {
    size = wide->size() + 1;
    return Error("More data is available.", kErrorMoreData);
  }
  std::copy(wide->begin(), wide->end(), buf.begin());
  buf[wide->size()] = u'\0';
  size = wide->size();
  return {};
}

Result<std::u16string> Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, n = 4;
    } else {
      return Error("invalid UTF-8 text");
    }
    if (i + n > s.size()) return Error("invalid UTF-8 text");
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return Error("invalid UTF-8 text");
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must reach.
    const char32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return Error("invalid UTF-8 text");
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

Result<std::string> Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
        return Error("invalid UTF-16 text");
      // The increment consumes the low half, so the loop moves on past the pair: D83D DE00 gives
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Error("invalid UTF-16 text");
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace q7::platform
