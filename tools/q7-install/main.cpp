// q7-install: the command line of the installation program stand-in (install.h does the work).
#include <CLI/CLI.hpp>

#include <cstdio>

#include "lib/utils/data_folder.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"
#include "tools/q7-install/install.h"

int main(int argc, char** argv) {
  static q7::platform::SimulatedHost host(q7::platform::HostRootFromEnvironment());
  q7::platform::Host::SetDefault(&host);
  q7::install::Options o;
  CLI::App app{"Lays out the agent's data folder in the host root (Q7_HOST_ROOT) and writes the "
               "enrolment record for the directory simulator."};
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

  auto device = q7::install::Run(o);
  if (!device) {
    std::fprintf(stderr, "q7-install: %s\n", device.error().Message().c_str());
    return 1;
  }
  auto folder = q7::utils::GetDataFolder();
  std::printf("installed %s (config version %d, %s protection), device %s; enrolment record in %s\n",
              folder ? folder->c_str() : "?", o.config_version, o.file_protection.c_str(),
              device->c_str(), o.enrolment_out.c_str());
  return 0;
}
