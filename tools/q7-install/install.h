// The work of q7-install, callable in-process (the tool's command line is main.cpp): lays out
// a fresh data folder on the default host and writes the enrolment record. Not thread-safe: one
// installation at a time.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/result.h"

namespace q7::install {

struct Options {
  std::string tenant;
  std::string domain;
  int config_version = 6;
  std::string file_protection = "agent";
  std::size_t r_key_bytes = 96;
  std::string enrolment_out;
  bool force = false;
};

// The service account's password is this many characters of the r key's Base64 text, so the
// r key needs at least 94 bytes.
inline constexpr std::size_t kPasswordLength = 127;
inline constexpr std::size_t kMinRKeyBytes = 94;

// Installs and returns the device identifier. Every key it held is wiped before it returns,
// on success and on every failure.
Result<std::string> Run(const Options& o);

}  // namespace q7::install
