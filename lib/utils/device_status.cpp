#include "lib/utils/device_status.h"


#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/utils_internal.h"

namespace q7::utils {
namespace {

constexpr std::string_view kDeviceStatusFile = "device_status";

struct DeviceStatus {
  q7::Mutex m;  // serialises the three operations, file access included
  std::string value Q7_GUARDED_BY(m){kStatusInit};
};

DeviceStatus& State() {
  static NoDestructor<DeviceStatus> s;
  return *s;
}

}  // namespace

std::string GetDeviceStatus() {
  DeviceStatus& s = State();
  MutexLock lock(s.m);
  return s.value;
}

Status ReloadDeviceStatus() {
  DeviceStatus& s = State();
  MutexLock lock(s.m);
  LOG_INFO(internal::Log(), "ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  auto content = ReadFileToBytes(*path);
  if (!content) return content.error();
  s.value = std::move(*content);
  LOG_INFO(internal::Log(), "ReloadDeviceStatus success, deviceStatus = {}", s.value);
  return {};
}

Status SetDeviceStatus(std::string_view value) {
  DeviceStatus& s = State();
  MutexLock lock(s.m);
  LOG_INFO(internal::Log(), "SetDeviceStatus {}", value);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  if (Status st = internal::ReplaceFile(*path, value, 0644); !st) return st;
  s.value = std::string(value);
  if (Status st = SetFilePermForCredProvider(*path, 0600); !st) {
    LOG_ERROR(internal::Log(), "Failed to change device_status to proper permission");
  }
  return {};
}

void ResetDeviceStatusForTest() {
  DeviceStatus& s = State();
  MutexLock lock(s.m);
  s.value = std::string(kStatusInit);
}

}  // namespace q7::utils
