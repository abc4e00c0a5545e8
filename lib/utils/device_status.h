// The device status: one text value in memory and in the file "device_status". Until
// ReloadDeviceStatus succeeds the in-memory value is "init". One mutex serialises the three
// operations; after start-up the in-memory value is the truth and the file follows it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::utils {

inline constexpr std::string_view kStatusNewlyInstalled = "newly_installed";
inline constexpr std::string_view kStatusRebootNeeded = "reboot_needed";
inline constexpr std::string_view kStatusInit = "init";
inline constexpr std::string_view kStatusStaged = "staged";
inline constexpr std::string_view kStatusApproved = "approved";
inline constexpr std::string_view kStatusRestricted = "restricted";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::string_view kStatusUninstalling = "uninstalling";
inline constexpr std::string_view kStatusDeviceUuidDuplicated = "device_uuid_duplicated";
inline constexpr std::string_view kStatusDeviceSignatureChanged = "device_signature_changed";

std::string GetDeviceStatus();
Status ReloadDeviceStatus();
Status SetDeviceStatus(std::string_view value);

}  // namespace q7::utils
