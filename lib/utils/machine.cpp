/*
 * Reads the machine GUID, a custom prefix and the computer name through the platform layer. The
 * prefix lookup turns its failures into empty text and a log line, and asks for the machine GUID
 * when the stored value is the placeholder; the other lookups hand their error to the caller.
 * Nothing is kept between calls.
 */
#include "lib/utils/machine.h"

#include <vector>

#include "lib/utils/utils_internal.h"
#include "platform/computer.h"
#include "platform/registry.h"
#include "platform/sys_error.h"

namespace q7::utils {
namespace {

constexpr std::string_view kCustomKey = "HKLM\\SOFTWARE\\Velmora\\Q7IdentityAgentCustom";
constexpr std::string_view kCustomValue = "CustomUUIDPrefix";
constexpr std::string_view kMachineGuidPlaceholder = "%VELMMACHINEGUID%";
constexpr std::size_t kNameBuffer = 64;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<std::string> GetMachineGuid() {
  auto key = platform::RegistryKey::Open(platform::kCryptographyKey);
  if (!key) return key.error();
  auto value = key->Get(platform::kMachineGuidValue);
  if (!value) return value.error();
  return value->data;
}

std::string GetCustomBiosUUIDPrefix() {
  auto key = platform::RegistryKey::Open(kCustomKey);
  if (!key) {
    // A missing key or value is logged as information, other failures as errors; the caller gets
    // empty text in both cases and can't tell them apart.
    if (key.error().Code() == platform::kErrorFileNotFound) {
      LOG_INFO(internal::Log(), "Registry Q7IdentityAgentCustom does not exists");
    } else {
      LOG_ERROR(internal::Log(), "reg.OpenKey failed, {}", key.error());
    }
    return {};
  }
  auto value = key->Get(kCustomValue);
  if (!value) {
    if (value.error().Code() == platform::kErrorFileNotFound) {
      LOG_INFO(internal::Log(), "Key CustomUUIDPrefix does not exists");
    } else {
      LOG_ERROR(internal::Log(), "reg.GetStringValue failed, {}", value.error());
    }
    return {};
  }
  // The whole value must equal the placeholder, in either ASCII case: "%velmMachineGuid%" gives
  // the GUID, while "x%VELMMACHINEGUID%" goes on to the environment expansion below.
  if (Upper(value->data) == kMachineGuidPlaceholder) {
    auto guid = GetMachineGuid();
    if (!guid) {
      LOG_ERROR(internal::Log(), "getMachineGuid failed, {}", guid.error());
      return {};
    }
    return *guid;
  }
  auto expanded = platform::ExpandEnvironmentStrings(value->data);
  if (!expanded) {
    LOG_ERROR(internal::Log(), "reg.ExpandString failed, {}", expanded.error());
    return {};
  }
  return *expanded;
}

Result<std::u16string> GetComputerName() {
  std::vector<char16_t> buf(kNameBuffer);
  std::size_t size = 0;
  Status st = platform::ComputerNameUtf16(buf, size);
  // On this error size holds the length needed: a 70-unit name does not fit in 64, so the buffer
  // grows to 70 and the call is repeated. There is one retry; a second failure goes to the caller.
  if (!st && st.error().Code() == platform::kErrorMoreData && size > buf.size()) {
    buf.resize(size);
    st = platform::ComputerNameUtf16(buf, size);
  }
  if (!st) return Wrapf(st.error(), "unable to get computer name ({})", st.error());
  return std::u16string(buf.data(), size);
}

Result<std::string> GetComputerNameString() {
  auto name = GetComputerName();
  if (!name) return name.error();
  return platform::Utf16ToUtf8(*name);
}

}  // namespace q7::utils
