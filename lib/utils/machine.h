// Machine identity: the registry's machine GUID, the administrator-set prefix for the
// hardware identifier, and the computer name. Stateless; safe from any thread.
#pragma once

#include <string>

#include "lib/base/result.h"

namespace q7::utils {

Result<std::string> GetMachineGuid();
// Empty text when absent or unreadable (logged).
std::string GetCustomBiosUUIDPrefix();
Result<std::u16string> GetComputerName();
Result<std::string> GetComputerNameString();

}  // namespace q7::utils
