// q7-host init: lays out an empty host root as a fresh machine would have it before the
// installation program runs: the machine-wide application-data folder with the agent's data
// folder and its "log" and "data" folders, and the registry. What exists is left alone.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "lib/utils/data_folder.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "tools/q7-host/command.h"

namespace q7::host_tool {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void InitFail(const std::string& what) {
  std::fprintf(stderr, "q7-host init: %s\n", what.c_str());
  throw CLI::RuntimeError(1);
}

void MakeFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) {
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    std::printf("created %s\n", dir.c_str());
  }
  if (ec) InitFail("cannot create " + dir.string() + ": " + ec.message());
}

void Init() {
  auto data = utils::GetDataFolder();
  if (!data) InitFail(data.error().Message());
  MakeFolder(*data / "log");
  MakeFolder(*data / "data");
  const fs::path registry = Host().Root() / "registry.json";
  const bool had_registry = fs::exists(registry);
  if (Status st = platform::CreateRegistryKey(platform::kCryptographyKey); !st) {
    InitFail(st.error().Message());
  }
  if (!had_registry) std::printf("created %s\n", registry.c_str());
  std::printf("host root %s is ready\n", Host().Root().c_str());
}

void AddInitCommand(CLI::App& app) {
  app.add_subcommand("init", "Lay out an empty host root (data folder, log, data, registry)")
      ->callback(Init);
}

}  // namespace
}  // namespace q7::host_tool

Q7_HOST_COMMANDS(q7::host_tool::AddInitCommand);
