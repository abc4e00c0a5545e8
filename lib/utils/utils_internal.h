// Helpers shared by the files of this folder only, and the process-wide states they keep
// (which its testing/ helpers put back as a restart would).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/logger/logger.h"
#include "lib/utils/device_status.h"

namespace q7::utils::internal {

inline logger::Logger& Log() { return logger::Component<"lib_utils">(); }

// Replaces the file's content as one step (temporary file, flush, rename), so a crash never
// leaves the value half written or empty. Errors read as WriteFile's.
Status ReplaceFile(const std::filesystem::path& path, std::string_view data, unsigned perm);

// The settings cache. One mutex serialises every read and write, file access included.
// A key whose file is not there is remembered as absent, like a value: callers that read a
// setting on every request (the sign-in's "login_timeout") then do not go to the disk each
// time for a file that was never written.
struct ConfigManager {
  q7::Mutex m;
  // Never dropped. An error: the file did not exist when it was read (the error of that read,
  // given again).
  std::map<std::string, Result<std::string>, std::less<>> configs Q7_GUARDED_BY(m);
};
ConfigManager& Configs();

// The device status in memory.
struct DeviceStatus {
  q7::Mutex m;  // serialises the three operations, file access included
  std::string value Q7_GUARDED_BY(m){kStatusInit};
};
DeviceStatus& DeviceStatusState();

// The service context.
Context& Service();

}  // namespace q7::utils::internal
