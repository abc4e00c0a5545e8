// Status reporting and the periodic work of the service: the reporter of one server
// connection, the two reports with their change test, and the sync thread of one service run.
// The last reported status lives for the process, guarded by its own mutex; the reporter and
// the sync thread wait on the contexts they are given and end promptly when cancelled.
#pragma once

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"
#include "lib/protocol/protocol.h"
#include "lib/service/hooks.h"
#include "lib/service/timings.h"

namespace q7::service {

// The reporter of one connection: counts itself out of `wg` when it ends.
void runReporter(WaitGroup& wg, const Context& conn, const Timings& timings, const CoreEnv& env);

// Queue the system information, and the status when it differs enough from the last one
// queued, on `conversation`.
Status reportSystemInfo(websocket::conversation& conversation);
Status reportSystemStatus(websocket::conversation& conversation);
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& cur);

// The sync thread of one service run: counts itself out of `serviceWg` when it ends.
void startSyncThread(WaitGroup& serviceWg, const Context& service, const Hooks& hooks,
                     const Timings& timings, const CoreEnv& env);

// The longest period a setting may give: anything longer reads as a typing error (and would
// overflow the clock's arithmetic), like an unreadable value.
inline constexpr long long kMaxPeriodSeconds = 30LL * 24 * 3600;

// A setting in seconds, `def` when missing, unreadable, below 5 or above kMaxPeriodSeconds.
long long PeriodSeconds(utils::Settings& settings, std::string_view key, long long def);

// Sends the recent log lines on `conversation`, one message a file, each waited for until
// written; false when one did not leave.
bool sendLogReport(const Context& service, websocket::conversation& conversation);

}  // namespace q7::service
