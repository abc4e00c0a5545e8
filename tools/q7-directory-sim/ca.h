// Test certificates for the directory simulator: a self-signed CA and a server certificate it
// issues for loopback names. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/result.h"

namespace q7::dirsim {

struct CaFiles {
  std::filesystem::path ca_cert;      // ca.pem
  std::filesystem::path ca_key;       // ca.key
  std::filesystem::path server_cert;  // server.pem
  std::filesystem::path server_key;   // server.key
};

// Writes a new CA and a server certificate for `names` (DNS names or IP addresses; by default
// "localhost", "127.0.0.1" and "::1") into `dir`. Keys are written with mode 0600.
Result<CaFiles> GenerateCa(const std::filesystem::path& dir,
                           const std::vector<std::string>& names = {},
                           const std::string& common_name = "Q7 Directory Test CA");

}  // namespace q7::dirsim
