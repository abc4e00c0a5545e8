// Self-update: when the directory names a new agent build, fetch its installer package into the
// "installers" folder of the data folder (or reuse one already there with the same MD5), check
// the checksum and start the installer on it without waiting. Component logger
// "lib_auto_update".
//
// Update runs on the upgrade worker, one at a time; the functions keep no state of their own
// except the process-wide transfer limits, which any thread may read or set. A download is
// bounded in time and size (TransferLimits), and `stop` (the service's stop signal, given by
// the caller) ends a download in progress, so a slow or hostile server never holds its caller
// past the deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "lib/base/result.h"

namespace q7::auto_update {

// Installs the build `build_number` from `url` when it differs from the agent's own build
// (a lower build is installed too). Only the build number, the URL and the checksum are used.
// Logs each step; returns the failure of finding, fetching or starting the package.
Status Update(std::string_view major, std::string_view minor, std::string_view hotfix,
              std::string_view build_number, std::string_view url, std::string_view checksum,
              std::stop_token stop);

// The path of a package in the installers folder whose MD5 is `checksum` (compared as exact
// text, so an upper-case checksum never matches): one already there (the first by name), else a
// new "installer-XXXXXXXX.msi" fetched from `url`. A fetched file with another checksum stays
// in the folder and gives "file checksum not match for '<path>': '<got>' != '<want>'".
Result<std::filesystem::path> getFile(std::string_view major, std::string_view minor,
                                      std::string_view hotfix, std::string_view build_number,
                                      std::string_view url, std::string_view checksum,
                                      std::stop_token stop);

// GETs `url` (https only, and every redirect stays on https; the standard proxy variables; server
// certificates verified against the same trusted roots as the directory connection) and saves
// whatever body arrives, whatever the HTTP status, into `path`, a new file readable and writable
// by the owner only. A plain http URL or a redirect to one fails before anything is fetched from
// it: the package is the agent's next program, and only the server's certificate vouches for it
// before the checksum is compared. A failed transfer removes its partial file. `stop` ends the
// transfer ("service aborted").
Status downloadFile(const std::filesystem::path& path, std::string_view url, std::stop_token stop);

// The file's MD5 as 32 lower-case hexadecimal digits.
Result<std::string> getMd5(const std::filesystem::path& path);

// Starts "msiexec /i <path> /qn" outside the agent's service (its own session, or a unit of
// the service manager of its own) and returns once it has started: the installer stops the
// agent's service and must survive that.
Status RunInstaller(const std::filesystem::path& path);

// Bounds of one download. A transfer in which no byte arrives for `stall_time` (from the start
// or since the last byte) fails with "no data received for N s", as does a connection not made
// within `connect_timeout`; a whole download (redirects included) that has not finished within
// `total_time` fails with "download not finished within N s", and one whose package is larger
// than `max_size` bytes fails with "package larger than N bytes" (its partial file is removed).
// The settings "download_timeout" (seconds) and "download_max_size" (bytes) replace the last
// two when they hold a positive number. Tests shorten these.
struct TransferLimits {
  std::chrono::seconds connect_timeout{45};
  std::chrono::seconds stall_time{60};
  std::chrono::seconds total_time{15 * 60};
  std::uint64_t max_size = 512ull << 20;
};
void SetTransferLimits(const TransferLimits& limits);
TransferLimits GetTransferLimits();

}  // namespace q7::auto_update
