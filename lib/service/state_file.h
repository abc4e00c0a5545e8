// The agent's state file, "agent_state.json" in the data folder: what an administrator's status
// view needs from inside the running agent and cannot see from outside it (whether the server
// session is connected, the last connection attempt and its outcome, the back-off, readiness of
// the master key and the verifier store, and the verifier store's user count, which only the
// agent can read because the store is sealed with a key it alone holds). It never holds a
// secret. The agent is its only writer and replaces it atomically, owner-only; readers (the
// q7-agentctl tool, tests) see either the old record or the new one. Plain values and free
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::service {

inline constexpr std::string_view kStateFileName = "agent_state.json";
// Bumped when a key changes meaning; readers refuse a record of a newer format.
inline constexpr int kStateFileFormat = 1;

// Lifecycle of the agent process ("service" key).
inline constexpr std::string_view kServiceStarting = "starting";
inline constexpr std::string_view kServiceRunning = "running";
inline constexpr std::string_view kServiceStartupFailed = "startup_failed";  // idle until stopped
inline constexpr std::string_view kServiceStopped = "stopped";

// What the server session is doing ("session" key).
inline constexpr std::string_view kSessionNotStarted = "not_started";  // no session in this status
inline constexpr std::string_view kSessionWaiting = "waiting";         // back-off before a dial
inline constexpr std::string_view kSessionDialing = "dialing";
inline constexpr std::string_view kSessionPreparing = "preparing";  // master key, store, status
inline constexpr std::string_view kSessionConnected = "connected";
inline constexpr std::string_view kSessionDisabled =
    "disabled";                                             // the logon side asked for offline
inline constexpr std::string_view kSessionEnded = "ended";  // no reconnection until restart

// Outcomes of a connection attempt.
inline constexpr std::string_view kAttemptConnected = "connected";
inline constexpr std::string_view kAttemptFailed = "failed";
inline constexpr std::string_view kAttemptRefused = "refused";  // the server refused the device

struct ConnectionAttempt {
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC; 0 when there was none yet
  std::string outcome;    // one of the kAttempt* values
  std::string error;      // the failure's text; empty when connected
  bool operator==(const ConnectionAttempt&) const = default;
};

struct AgentState {
  std::int64_t pid = 0;
  std::string agentVersion;
  std::int64_t startedAt = 0;  // seconds since 1970-01-01 UTC
  std::int64_t updatedAt = 0;  // the last change of any other field
  std::string service;
  std::string session;
  std::string deviceStatus;
  // The device status when the pipe server started: it chose the pipe's actions by it.
  std::string pipeStatus;
  bool serverConnected = false;
  bool masterKeyReady = false;
  bool verifierStoreReady = false;
  std::string server;  // host (and port) of the directory's server of the last attempt
  ConnectionAttempt lastAttempt;
  int failCount = 0;                          // consecutive failed attempts
  std::int64_t backoffSeconds = 0;            // the delay before the next attempt
  std::int64_t nextAttemptAt = 0;             // when the session is waiting; 0 otherwise
  std::optional<std::int64_t> verifierUsers;  // unknown while the store is not open

  bool operator==(const AgentState&) const = default;
};

std::string EncodeAgentState(const AgentState& s);
// Errors: "agent state is not valid JSON (...)", "agent state has format N, newer than this
// program reads", "agent state: <key> has the wrong type".
Result<AgentState> DecodeAgentState(std::string_view text);

// Replaces the file atomically with permission 0600.
Status WriteAgentState(const std::filesystem::path& file, const AgentState& s);
// The record, nullopt when the file does not exist; a read or decoding failure otherwise.
Result<std::optional<AgentState>> ReadAgentState(const std::filesystem::path& file);

}  // namespace q7::service
