// The parts the POSIX host layer is made of, for the hosts that compose them
// (platform/simulated_host.h; the fuzz targets' files-only host) and for each other.
// Internal to platform/ and those hosts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "platform/file.h"
#include "platform/shared_file.h"

namespace q7::platform {

class Accounts;
class Files;
class Registry;
class Facts;
class Pipes;
class Processes;
class ServiceControl;
class CertStore;
class FileEncryption;
class Clock;

namespace posix {

// The machine's own files, straight to the system (no host involved): the areas below use
// these for their own files, so what a wrapping host does to its files area stays its own.
Result<std::unique_ptr<OpenFile>> OpenPath(const std::filesystem::path& path, unsigned flags,
                                           unsigned perm);
Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, unsigned mode);
Result<std::optional<std::string>> ReadSharedFile(const std::filesystem::path& file);
Status UpdateSharedFile(const std::filesystem::path& file, const SharedFileChange& change);

// The files area; CommonAppDataFolder answers `app_data`.
std::unique_ptr<Files> NewFiles(std::filesystem::path app_data);

// The computer name: the real host name in upper case, unless `override_file` exists (its
// first line is used).
Result<std::string> ComputerNameFrom(const std::filesystem::path& override_file);

// Accounts, groups and sessions kept in the shared file `file`; the computer name comes from
// ComputerNameFrom(computer_name_file).
std::unique_ptr<Accounts> NewAccountStore(std::filesystem::path file,
                                          std::filesystem::path computer_name_file);

// The registry kept in the shared file `file`.
std::unique_ptr<Registry> NewRegistryFile(std::filesystem::path file);

// Facts of the real machine.
std::unique_ptr<Facts> NewMachineFacts();
// Answers each fact from its fixture file in `fixture_dir` when there is one, and forwards
// the rest to `machine` (which must outlive it).
std::unique_ptr<Facts> NewFixtureFacts(std::filesystem::path fixture_dir, Facts& machine);

// Service pipes as Unix domain sockets in `dir`.
std::unique_ptr<Pipes> NewSocketPipes(std::filesystem::path dir);

// Programs started get `env` ("NAME=value" each) in place of the caller's variables of the
// same names.
std::unique_ptr<Processes> NewProcesses(std::vector<std::string> env);
std::unique_ptr<ServiceControl> NewConsoleServiceControl();

// Certificate stores as folders of PEM files under `dir` (one folder per store).
std::unique_ptr<CertStore> NewCertFolders(std::filesystem::path dir);
// File encryption user lists in the sidecar file `sidecar`; personal certificates made for
// an identity go to the store "Personal" of `certs` (which must outlive it).
std::unique_ptr<FileEncryption> NewEfsSidecar(std::filesystem::path sidecar, CertStore& certs);

// The system's real-time clock.
std::unique_ptr<Clock> NewSystemClock();

}  // namespace posix
}  // namespace q7::platform
