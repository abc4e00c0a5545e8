/*
 * Keeps one status text in memory and mirrors it to a file in the data folder. A reload fills
 * memory from the file, a set writes the file first and memory second, and a get reads memory
 * alone. Each operation holds the state's mutex from start to end, file access included, so a get
 * waits while a write is under way.
 */
#include "lib/utils/device_status.h"

#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/utils_internal.h"

namespace q7::utils {
namespace {

constexpr std::string_view kDeviceStatusFile = "device_status";

}  // namespace

namespace internal {

DeviceStatus& DeviceStatusState() {
  static NoDestructor<DeviceStatus> s;
  return *s;
}

}  // namespace internal

std::string GetDeviceStatus() {
  internal::DeviceStatus& s = internal::DeviceStatusState();
  MutexLock lock(s.m);
  return s.value;
}

Status ReloadDeviceStatus() {
  internal::DeviceStatus& s = internal::DeviceStatusState();
  MutexLock lock(s.m);
  LOG_INFO(internal::Log(), "ReloadDeviceStatus");
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  auto content = ReadFileToBytes(*path);
  if (!content) return content.error();
  // Stored byte for byte, without trimming: a file holding "approved\n" gives a value that differs
  // from kStatusApproved.
  s.value = std::move(*content);
  LOG_INFO(internal::Log(), "ReloadDeviceStatus success, deviceStatus = {}", s.value);
  return {};
}

Status SetDeviceStatus(std::string_view value) {
  internal::DeviceStatus& s = internal::DeviceStatusState();
  MutexLock lock(s.m);
  LOG_INFO(internal::Log(), "SetDeviceStatus {}", value);
  auto path = GetDataFolder(kDeviceStatusFile);
  if (!path) return path.error();
  if (Status st = internal::ReplaceFile(*path, value, 0644); !st) return st;
  // Reached only once the file has been replaced; a failed write returns above and memory keeps
  // the old status.
  s.value = std::string(value);
  if (Status st = SetFilePermForCredProvider(*path, 0600); !st) {
    LOG_ERROR(internal::Log(), "Failed to change device_status to proper permission");
  }
  return {};
}

}  // namespace q7::utils
