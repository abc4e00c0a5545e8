// q7-install: the command line of the installation program (install.h does the work). It runs
// on the host the agent itself would choose: the simulated host under Q7_HOST_ROOT (tests, the
// demo, simulated fleets), otherwise this machine.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "lib/utils/data_folder.h"
#include "platform/start_host.h"
#include "tools/q7-install/install.h"

int main(int argc, char** argv) {
  q7::install::Options o;
  CLI::App app{
      "Lays out the agent's data folder, settings, certificate store and service account "
      "on this machine (or on the simulated host under Q7_HOST_ROOT) and writes the "
      "enrolment record the directory imports."};
  app.add_option("--tenant", o.tenant, "tenant identifier (setting \"tenant\")")->required();
  app.add_option("--domain", o.domain, "server host (setting \"domain\")")->required();
  app.add_option("--enrolment-out", o.enrolment_out,
                 "file for the enrolment record (written 0600; it carries key material)")
      ->required();
  app.add_option("--config-version", o.config_version, "layout version to write (1-6)")
      ->check(CLI::Range(1, 6));
  app.add_option("--file-protection", o.file_protection, "verifier store protection")
      ->check(CLI::IsMember({"agent", "system"}));
  app.add_option("--r-key-bytes", o.r_key_bytes, "length of the r key (94-256 bytes)")
      ->check(CLI::Range(q7::install::kMinRKeyBytes, std::size_t{256}));
  app.add_flag("--force", o.force, "replace an existing installation's keys");
  CLI11_PARSE(app, argc, argv);

  auto chosen = q7::platform::ChooseHost();
  if (!chosen) {
    std::fprintf(stderr, "q7-install: %s\n", chosen.error().Message().c_str());
    return 1;
  }
  // Lives until the process ends: the logger and the stores read it to the last.
  static const auto host = std::move(chosen->host);
  q7::platform::Host::SetDefault(host.get());
  std::printf("host: %s\n", chosen->description.c_str());
  std::fflush(stdout);

  auto device = q7::install::Run(o);
  if (!device) {
    std::fprintf(stderr, "q7-install: %s\n", device.error().Message().c_str());
    return 1;
  }
  auto folder = q7::utils::GetDataFolder();
  std::printf(
      "installed %s (config version %d, %s protection), device %s; enrolment record in %s\n",
      folder ? folder->c_str() : "?", o.config_version, o.file_protection.c_str(), device->c_str(),
      o.enrolment_out.c_str());
  return 0;
}
