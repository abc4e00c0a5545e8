// The administrator's status view of one agent: gathers, without changing anything, what the
// agent exposes — whether it answers on its pipe (a plain connection plus the two read-only
// checks that need no secret), the device status file, the agent's state file, the user count
// of the random-key store and the activity records waiting for upload (both plain stores read
// read-only), and the last error line of the service log — and renders it for people or
// scripts. Stateless functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/service/state_file.h"

namespace q7::agentctl {

// Exit statuses of "status": scripts tell a stopped agent from a broken tool by these.
enum ExitCode : int {
  kExitRunning = 0,       // the agent answers on its pipe
  kExitError = 1,         // the tool could not find out (unreadable files, bad record, ...)
  kExitUsage = 2,         // bad command line
  kExitNotRunning = 3,    // installed, no agent process serves it
  kExitNotInstalled = 4,  // no data folder
  kExitNotAnswering = 5,  // the agent process lives but its pipe does not answer
};

// Whether the agent process of a state record is this host's live agent.
inline constexpr std::string_view kAgentRunning = "running";
inline constexpr std::string_view kAgentNotAnswering = "not_answering";
inline constexpr std::string_view kAgentNotRunning = "not_running";

// A count read from a store, or why it is unknown.
struct Count {
  std::optional<std::int64_t> value;
  std::string error;
};

struct LogLine {
  std::string time;  // as written in the log
  std::string message;
};

struct StatusReport {
  std::string host;  // which host the tool looked at (platform/start_host.h's description)
  std::filesystem::path dataFolder;
  bool installed = false;
  std::string agent;  // one of the kAgent* values

  bool pipeAnswers = false;
  std::string pipeError;
  // The agent's own answers over the pipe, when it offers the checks in its status.
  std::optional<bool> liveServerConnected, liveMasterKeyReady;

  std::string deviceStatus;  // the device status file; empty with deviceStatusError
  std::string deviceStatusError;

  std::optional<service::AgentState> state;  // the state file's record
  std::string stateError;
  bool stateCurrent = false;  // the record belongs to the agent process running now

  // What the report says, from the best source available.
  bool serverConnected = false, masterKeyReady = false, verifierStoreReady = false;
  std::optional<std::int64_t> verifierUsers;
  Count randomUsers, activityPending;
  std::optional<LogLine> lastError;

  // Problems the tool itself ran into (unreadable record, store, log): they make the exit
  // status kExitError when the agent is not known to be running.
  std::vector<std::string> problems;
};

struct StatusOptions {
  std::chrono::milliseconds pipeTimeout{3000};
};

// Everything above for the agent of the current host root (Q7_HOST_ROOT).
StatusReport CollectStatus(const StatusOptions& options = {});

int ExitCodeOf(const StatusReport& r);
// At a glance, one fact per line.
std::string RenderText(const StatusReport& r);
// One JSON object with stable keys; times as RFC 3339 UTC text, unknown values as null.
std::string RenderJson(const StatusReport& r);

}  // namespace q7::agentctl
