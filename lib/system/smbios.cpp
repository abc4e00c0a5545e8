/*
 * Fetches the raw firmware table, cuts off its 8-byte header and steps through the structures
 * behind it. newdmiHeader lays a view over the remaining bytes, and Next and FieldString both
 * start at offset Length, where the strings begin. The views borrow the table's bytes and copy
 * nothing, while FieldString returns its own string.
 */
#include "lib/system/smbios.h"

#include <algorithm>

#include "platform/facts.h"

namespace q7::system {

Result<rawSMBIOSData> newSMBIOSData() {
  // An empty buffer asks only for the size.
  auto need = platform::GetSystemFirmwareTable({});
  if (!need) return Wrapf(need.error(), "GetSystemFirmwareTable dry run: {}", need.error());
  if (*need < 8) return Errorf("GetSystemFirmwareTable dry run: table size {}", *need);

  std::vector<std::uint8_t> buf(*need);
  auto got = platform::GetSystemFirmwareTable(buf);
  if (!got) return got.error();
  rawSMBIOSData raw;
  raw.Used20CallingMethod = buf[0];
  raw.SMBIOSMajorVersion = buf[1];
  raw.SMBIOSMinorVersion = buf[2];
  raw.DmiRevision = buf[3];
  raw.Length = static_cast<std::uint32_t>(buf[4]) | static_cast<std::uint32_t>(buf[5]) << 8 |
               static_cast<std::uint32_t>(buf[6]) << 16 | static_cast<std::uint32_t>(buf[7]) << 24;
  // Added in 64 bits, so a Length near the 32-bit limit cannot wrap and pass the check.
  const std::uint64_t wanted = std::uint64_t{raw.Length} + 8;
  if (*got > buf.size() || buf.size() < wanted) {
    return Errorf("GetSystemFirmwareTable: buffer too small({} > {})",
                  *got > buf.size() ? std::uint64_t{*got} : wanted, buf.size());
  }
  raw.SMBIOSTableData.assign(buf.begin() + 8, buf.begin() + 8 + raw.Length);
  return raw;
}

std::optional<dmiHeader> newdmiHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  dmiHeader h;
  h.Type = bytes[0];
  h.Length = bytes[1];
  h.Handle = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  h.data = bytes;
  return h;
}

std::optional<dmiHeader> dmiHeader::Next() const {
  if (Length > data.size()) return std::nullopt;
  // Two zero bytes end the string set. With Length 4 and the bytes "A", 0, 0 after it, the match
  // is at 5 and the next structure starts at 7.
  for (std::size_t i = Length; i + 1 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0) {
      if (i + 2 >= data.size()) return std::nullopt;
      return newdmiHeader(data.subspan(i + 2));
    }
  }
  return std::nullopt;
}

std::string dmiHeader::FieldString(int n) const {
  if (n <= 0 || Length > data.size()) return {};
  const auto end = data.end();
  auto pos = data.begin() + Length;
  // Skips n - 1 strings: in "AB", 0, "CD", 0, 0 number 2 is "CD". Number 3 stops on the final zero
  // and comes out empty.
  for (int passed = 0; passed < n - 1 && pos != end && *pos != 0; ++passed) {
    pos = std::find(pos, end, std::uint8_t{0});
    if (pos == end) return {};  // string set not terminated
    ++pos;
  }
  if (pos == end) return {};
  auto stop = std::find(pos, end, std::uint8_t{0});
  if (stop == end) return {};  // unterminated string: nothing trustworthy to return
  return std::string(pos, stop);
}

std::string uuid(std::span<const std::uint8_t, 16> b, std::uint8_t major, std::uint8_t minor) {
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0x00; }))
    return "Not present";
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; }))
    return "Not settable";
  // Reverses the first three fields, so 33 22 11 00 prints as 00112233.
  static constexpr int kNewOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const bool little_endian_fields = major > 2 || (major == 2 && minor >= 6);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out +=
        fmt::format("{:02X}", b[static_cast<std::size_t>(little_endian_fields ? kNewOrder[i] : i)]);
  }
  return out;
}

}  // namespace q7::system
