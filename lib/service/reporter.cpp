/*
 * Sends the machine's facts and its changing status to the server, and runs the service's timed
 * chores. Both paths put their reports on the conversation passed in; the status goes out only if
 * it differs enough from the copy kept under g_lastMu, which outlives a connection. runReporter
 * belongs to one connection and ends with it. startSyncThread belongs to one service run and
 * handles due local syncs, log reports, owed wipes and the state record on a short tick. Each loop
 * counts itself out of a wait group, so the caller must count it in before starting the thread.
 */
#include "lib/service/reporter.h"

#include <chrono>

#include "lib/base/mutex.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/report.h"
#include "lib/service/agent_state.h"
#include "lib/service/log.h"
#include "lib/system/system.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/utils/version.h"
#include "lib/websocket/conversation.h"

namespace q7::service {
namespace {

using namespace std::chrono_literals;
namespace proto = protocol;

constexpr std::string_view kAgentApiVersion = "0.3.51";

// Covers only the compare and replace in reportSystemStatus; queueing the message happens after it
// is released.
Mutex g_lastMu;
proto::SystemStatus g_last Q7_GUARDED_BY(g_lastMu);  // the status most recently queued

// "1h0m0s" style text of a whole number of seconds.
std::string DurationText(long long s) {
  // 43200 gives "12h0m0s", 90 gives "1m30s" and 5 gives "5s"; larger units are left out when zero,
  // smaller ones are kept.
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

// Statuses in which the periodic report is skipped. Empty counts as quiet because runReporter
// leaves the text empty until the device status is ready.
bool QuietStatus(std::string_view s) {
  return s.empty() || s == utils::kStatusRestricted || s == utils::kStatusRemoved ||
         s == utils::kStatusUninstalling || s == utils::kStatusDeviceSignatureChanged ||
         s == utils::kStatusDeviceUuidDuplicated;
}

}  // namespace

// The bounds are inclusive: 5 and 2592000 are kept, 4 and 2592001 give `def`. `def` itself is not
// checked, so callers must pass a usable one.
long long PeriodSeconds(utils::Settings& settings, std::string_view key, long long def) {
  const long long v = settings.GetInt(key, def);
  return v < 5 || v > kMaxPeriodSeconds ? def : v;
}

bool needUpdateDeviceStatus(const proto::SystemStatus& last, const proto::SystemStatus& cur) {
  // Uptime is compared exactly, so it must hold steady between calls, as a boot moment does, for
  // this test to filter anything.
  if (last.Uptime != cur.Uptime || last.StorageTotal != cur.StorageTotal) return true;
  // The added 1 keeps the division defined when the last usage is 0. From 1,000,000 to 1,005,000
  // the rate is about 1.005 and is ignored; 1,020,000 gives about 1.02 and is reported.
  const double rate =
      static_cast<double>(cur.StorageUsage) / (static_cast<double>(last.StorageUsage) + 1.0);
  if (rate > 1.01 || rate < 0.99) {
    LOG_INFO(Log(), "storageUsage chagned from {} to {}, rate: {}", last.StorageUsage,
             cur.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != cur.DiskEncrypted || last.PrimaryIP != cur.PrimaryIP;
}

// Reads everything before building the message, so one failed query means no report at all rather
// than one with gaps.
Status reportSystemInfo(websocket::conversation& conversation) {
  system::Manager m;
  auto host = m.Hostname();
  if (!host) {
    LOG_ERROR(Log(), "Failed to get Hostname {}", host.error());
    return std::unexpected(host.error());
  }
  auto cpu = m.CpuInfo();
  if (!cpu) {
    LOG_ERROR(Log(), "Failed to get CpuInfo {}", cpu.error());
    return std::unexpected(cpu.error());
  }
  auto mem = m.Memory();
  if (!mem) {
    LOG_ERROR(Log(), "Failed to get Memory info {}", mem.error());
    return std::unexpected(mem.error());
  }
  auto hw = m.HwIdInfo();
  if (!hw) {
    LOG_ERROR(Log(), "Failed to get HwIdInfo {}", hw.error());
    return std::unexpected(hw.error());
  }
  auto os = m.OsInfo();
  if (!os) {
    LOG_ERROR(Log(), "Failed to get OsInfo {}", os.error());
    return std::unexpected(os.error());
  }
  proto::SystemInfo info;
  info.Platform = m.Platform();
  info.Hostname = *host;
  info.AgentVersion = std::string(utils::kAgentVersion);
  info.AgentAPIVersion = std::string(kAgentApiVersion);
  info.CPUBrand = cpu->Name;
  info.CPUPhysicalCores = static_cast<std::int32_t>(cpu->PhysicalCores);
  info.CPULogicalCores = static_cast<std::int32_t>(cpu->LogicalCores);
  info.Memory = static_cast<std::int64_t>(*mem);
  info.UUID = hw->Uuid;
  info.SerialNumber = hw->SN;
  info.OS = os->Name;
  info.OSVersion = os->Version;
  info.Arch = "amd64";
  auto st = conversation.BufferResponse(proto::kChannelSystemInfo, info);
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

Status reportSystemStatus(websocket::conversation& conversation) {
  system::Manager m;
  auto up = m.Uptime();
  if (!up) {
    LOG_ERROR(Log(), "Failed to get Uptime {}", up.error());
    return std::unexpected(up.error());
  }
  auto storage = m.StorageInfo();
  if (!storage) {
    LOG_ERROR(Log(), "Failed to get StorageInfo {}", storage.error());
    return std::unexpected(storage.error());
  }
  // Encryption is the one optional reading: on a timeout or failure it stays false and the report
  // still goes on, while the other queries end it.
  bool encrypted = false;
  if (auto enc = m.IsDiskEncrypted(); enc) {
    encrypted = *enc;
  } else if (Is(enc.error(), system::ErrWmiTimeout())) {
    LOG_WARN(Log(), "get IsDiskEncrypted timeout");
  } else {
    LOG_WARN(Log(), "failed to get IsDiskEncrypted {}", enc.error());
  }
  auto ip = m.PrimaryIP();
  if (!ip) {
    LOG_ERROR(Log(), "Failed to get PrimaryIp {}", ip.error());
    return std::unexpected(ip.error());
  }
  proto::SystemStatus cur;
  cur.Uptime = static_cast<std::int64_t>(*up);
  cur.StorageTotal = storage->Total;
  cur.StorageUsage = storage->Usage;
  cur.DiskEncrypted = encrypted;
  cur.PrimaryIP = *ip;
  {
    MutexLock lk(g_lastMu);
    // Compare and store share one lock, so two callers cannot both pass for the same change. An
    // unchanged status returns success with nothing queued.
    if (!needUpdateDeviceStatus(g_last, cur)) return {};
    g_last = cur;
  }
  auto st = conversation.BufferResponse(proto::kChannelSystemStatus, cur);
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

void runReporter(WaitGroup& wg, const Context& conn, const Timings& t, const CoreEnv& env) {
  // Read once, so a changed setting takes effect with the next reporter, not in this loop.
  const long long seconds = PeriodSeconds(env.settings, "report_status_period", 3600);
  LOG_INFO(Log(), "Report system status start, period: {}", DurationText(seconds));
  (void)reportSystemInfo(env.conversation);
  (void)reportSystemStatus(env.conversation);
  // A false return means the connection's context was cancelled, which ends the loop without
  // another report.
  while (SleepFor(conn.Token(), t.secondUnit * seconds)) {
    std::string status;
    if (env.flags.Get(utils::kDeviceStatusReady)) status = utils::GetDeviceStatus();
    if (QuietStatus(status)) continue;
    (void)reportSystemStatus(env.conversation);
  }
  wg.Done();
  LOG_INFO(Log(), "Report system status stop");
}

bool sendLogReport(const Context& service, websocket::conversation& conversation) {
  auto folder = utils::GetDataFolder("log");
  if (!folder) return true;  // nothing to read: nothing to send again
  // The report counts as sent only when every file's lines left: one that did not (the
  // connection ended first) leaves the report armed for the next tick.
  for (auto& [file, lines] : logger::CollectLogs(*folder)) {
    proto::DeviceLogMessage msg;
    msg.File = file;
    msg.Logs = std::move(lines);
    // Waits on the service's token, so a stop of the service also ends the wait.
    if (auto st = conversation.SendAndWait(proto::kChannelDeviceLog, msg, service.Token()); !st) {
      LOG_WARN(Log(), "log report not sent: {}", st.error());
      // Files already sent in this call go out again on the retry, which starts from a fresh
      // collection.
      return false;
    }
  }
  return true;
}

void startSyncThread(WaitGroup& serviceWg, const Context& service, const Hooks& hooks,
                     const Timings& t, const CoreEnv& env) {
  using Clock = std::chrono::steady_clock;
  LOG_INFO(Log(), "[syncThread] start");
  // Counting from the start puts the first pass a full period after the thread begins, not at the
  // first tick.
  auto lastSync = Clock::now();
  const long long seconds = PeriodSeconds(env.settings, "2way_sync_period", 43200);
  const auto period = t.secondUnit * seconds;
  LOG_INFO(Log(), "Sync period: {}", DurationText(seconds));
  while (SleepFor(service.Token(), t.syncTick)) {
    const auto now = Clock::now();
    // While the device is not approved lastSync stands still, so an overdue pass runs at the first
    // tick after approval.
    if (now - lastSync >= period && utils::GetDeviceStatus() == utils::kStatusApproved) {
      if (hooks.syncUser) hooks.syncUser(true);
      lastSync = now;
    }
    if (env.flags.Get(utils::kServerConnected) && env.log_report.NeedReport()) {
      LOG_INFO(Log(), "!!!!!!!! really send log report once");
      if (sendLogReport(service, env.conversation))
        env.log_report.SetLastErrorSent(std::chrono::system_clock::now());
    }
    // A removal whose wipe of the credential stores failed is finished here.
    if (env.stores.WipeOwed()) (void)env.stores.CleanUpRDBAndVDB();
    env.state.Refresh();  // changes made by other components, written when changed
  }
  LOG_INFO(Log(), "[syncThread] stopped");
  serviceWg.Done();
}

}  // namespace q7::service
