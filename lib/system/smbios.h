// Reading the raw SMBIOS table: the provider's 8-byte header, walking the structures and their
// string sets, and the text form of the system UUID. Every read is bounds-checked against the
// table, so malformed firmware data yields empty texts or ends the walk, never a read past the
// buffer. Plain functions and values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace q7::system {

struct rawSMBIOSData {
  std::uint8_t Used20CallingMethod = 0;
  std::uint8_t SMBIOSMajorVersion = 0;
  std::uint8_t SMBIOSMinorVersion = 0;
  std::uint8_t DmiRevision = 0;
  std::uint32_t Length = 0;                   // length of the table
  std::vector<std::uint8_t> SMBIOSTableData;  // the Length bytes of the table
};

// Asks the firmware table provider for the raw table. Errors:
// "GetSystemFirmwareTable dry run: ...", "GetSystemFirmwareTable: buffer too small(N > M)".
Result<rawSMBIOSData> newSMBIOSData();

// One structure of the table; `data` runs from the structure's start to the table's end and
// must outlive the header.
struct dmiHeader {
  std::uint8_t Type = 0;
  std::uint8_t Length = 0;  // formatted area, header included
  std::uint16_t Handle = 0;
  std::span<const std::uint8_t> data;

  // The structure after this one's string set; none at the end of the table.
  std::optional<dmiHeader> Next() const;
  // String number `n` of the string set (1 for the first); "" for 0, a missing string or an
  // unterminated string set.
  std::string FieldString(int n) const;
};

// None for fewer than 4 bytes.
std::optional<dmiHeader> newdmiHeader(std::span<const std::uint8_t> bytes);

// "Not present" (all 00h), "Not settable" (all FFh), else upper-case 8-4-4-4-12 hexadecimal;
// SMBIOS 2.6 and later store the first three fields little-endian.
std::string uuid(std::span<const std::uint8_t, 16> bytes, std::uint8_t major, std::uint8_t minor);

}  // namespace q7::system
