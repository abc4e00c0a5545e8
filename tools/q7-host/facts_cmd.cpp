// q7-host facts: prints, as JSON, what the agent would read of this (simulated) machine and
// report or store: the system information and status records, the device signature (with the
// format version of the stored one, when there is one) and the system volume identifier.
// Every failed query is listed under "errors" and makes the exit status 1.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/device_uuid/device_uuid.h"
#include "lib/system/system.h"
#include "lib/utils/data_folder.h"
#include "tools/q7-host/command.h"

namespace q7::host_tool {
namespace {

using json = nlohmann::ordered_json;

// The agent's fixed report values.
constexpr const char* kAgentVersion = "1.0.0-00386";
constexpr const char* kAgentApiVersion = "0.3.51";
constexpr const char* kArch = "amd64";

// Sends standard output to standard error while it lives, so log lines written while the
// facts are gathered do not mix with the JSON.
class LogsToStdErr {
 public:
  LogsToStdErr() : saved_(dup(1)) {
    std::fflush(stdout);
    if (saved_ >= 0) dup2(2, 1);
  }
  ~LogsToStdErr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  LogsToStdErr(const LogsToStdErr&) = delete;
  LogsToStdErr& operator=(const LogsToStdErr&) = delete;

 private:
  int saved_;
};

void PrintFacts() {
  auto quiet = std::make_unique<LogsToStdErr>();
  const system::Manager mgr;
  json errors = json::array();
  auto note = [&](const char* what, const Error& err) {
    errors.push_back(fmt::format("{}: {}", what, err.Message()));
  };

  json info;
  info["platform"] = mgr.Platform();
  if (auto v = mgr.Hostname(); v) info["hostname"] = *v;
  else note("Hostname", v.error());
  info["agentVersion"] = kAgentVersion;
  info["agentApiVersion"] = kAgentApiVersion;
  if (auto cpu = mgr.CpuInfo(); cpu) {
    info["cpuBrand"] = cpu->Name;
    info["cpuPhysicalCores"] = cpu->PhysicalCores;
    info["cpuLogicalCores"] = cpu->LogicalCores;
  } else {
    note("CpuInfo", cpu.error());
  }
  if (auto v = mgr.Memory(); v) info["memory"] = *v;
  else note("Memory", v.error());
  if (auto hw = mgr.HwIdInfo(); hw) {
    info["uuid"] = hw->Uuid;
    info["serialNumber"] = hw->SN;
  } else {
    note("HwIdInfo", hw.error());
  }
  if (auto os = mgr.OsInfo(); os) {
    info["os"] = os->Name;
    info["osVersion"] = os->Version;
  } else {
    note("OsInfo", os.error());
  }
  info["arch"] = kArch;

  json status;
  if (auto v = mgr.Uptime(); v) status["uptime"] = *v;
  else note("Uptime", v.error());
  if (auto s = mgr.StorageInfo(); s) {
    status["storageTotal"] = s->Total;
    status["storageUsage"] = s->Usage;
  } else {
    note("StorageInfo", s.error());
  }
  if (auto v = mgr.IsDiskEncrypted(); v) {
    status["diskEncrypted"] = *v;
  } else {
    status["diskEncrypted"] = false;  // as reported when the query fails
    note("IsDiskEncrypted", v.error());
  }
  if (auto v = mgr.PrimaryIP(); v) status["primaryIp"] = *v;
  else note("PrimaryIP", v.error());

  // The stored signature's version is carried into a fresh collection.
  int version = 1;
  json stored_changed = nullptr;
  std::optional<device_uuid::DeviceSignature> stored;
  if (auto path = utils::GetDataFolder("device_signature"); path && utils::IsFileExist(*path)) {
    if (auto old = device_uuid::LoadFromFile(*path); old) {
      stored = *old;
      version = old->Version;
    } else {
      note("stored device_signature", old.error());
    }
  }
  auto collected = device_uuid::CollectDeviceSignature(version);
  if (!collected.status) note("CollectDeviceSignature", collected.status.error());
  else if (stored) stored_changed = device_uuid::CompareSignature(*stored, collected.signature);

  json out;
  out["systemInfo"] = info;
  out["systemStatus"] = status;
  out["deviceSignature"] = json::parse(device_uuid::ToJson(collected.signature));
  out["deviceSignatureChanged"] = stored_changed;  // null without a stored signature
  if (auto v = mgr.GetSystemVolumeUuid(); v) out["systemVolumeUuid"] = *v;
  else note("GetSystemVolumeUuid", v.error());
  out["errors"] = errors;
  quiet.reset();
  std::printf("%s\n", out.dump(2).c_str());
  if (!errors.empty()) throw CLI::RuntimeError(1);
}

void AddFactsCommands(CLI::App& app) {
  CLI::App* facts = app.add_subcommand(
      "facts",
      "Print the system information, status, device signature and system volume identifier");
  facts->callback([] { PrintFacts(); });
}

}  // namespace
}  // namespace q7::host_tool

Q7_HOST_COMMANDS(q7::host_tool::AddFactsCommands);
