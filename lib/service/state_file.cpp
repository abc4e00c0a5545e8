/*
 * Turns the agent's status record into indented JSON text and back, and stores or loads that text
 * as one file. A write goes from the struct through EncodeAgentState to the file; a read loads the
 * bytes and hands them to DecodeAgentState, which checks the format number before the other keys.
 * The two key lists must stay in step: a key renamed on one side only would read back as its
 * default, with no error.
 */
#include "lib/service/state_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "lib/utils/data_folder.h"

namespace q7::service {
namespace {

using json = nlohmann::ordered_json;

// A key that is absent keeps the field's default, so a reader copes with a record written by
// an older agent; a key of the wrong type is an error, not a silent zero.
template <class T>
Status Take(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // An explicit null counts as absent too, and out is left untouched.
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    return Errorf("agent state: {} has the wrong type", key);
  }
  return {};
}

}  // namespace

std::string EncodeAgentState(const AgentState& s) {
  json j;
  // ordered_json keeps insertion order, so the format number leads the file.
  j["format"] = kStateFileFormat;
  j["pid"] = s.pid;
  j["agent_version"] = s.agentVersion;
  j["started_at"] = s.startedAt;
  j["updated_at"] = s.updatedAt;
  j["service"] = s.service;
  j["session"] = s.session;
  j["device_status"] = s.deviceStatus;
  j["pipe_status"] = s.pipeStatus;
  j["server_connected"] = s.serverConnected;
  j["master_key_ready"] = s.masterKeyReady;
  j["verifier_store_ready"] = s.verifierStoreReady;
  j["server"] = s.server;
  j["last_attempt"] = json{{"time", s.lastAttempt.time},
                           {"outcome", s.lastAttempt.outcome},
                           {"error", s.lastAttempt.error}};
  j["fail_count"] = s.failCount;
  j["backoff_seconds"] = s.backoffSeconds;
  j["next_attempt_at"] = s.nextAttemptAt;
  // Unknown is written as null, which decodes to nullopt and stays distinct from a store with 0
  // users.
  j["verifier_users"] = s.verifierUsers ? json(*s.verifierUsers) : json(nullptr);
  // Error text may hold any byte the server or the system sent; replace, never fail.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<AgentState> DecodeAgentState(std::string_view text) {
  // With exceptions off, bad or empty text yields a discarded value, which the next test catches.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error("agent state is not valid JSON (not one JSON object)");
  }
  // A record without the key keeps 0 and passes the check below; 99 exceeds 1 and is refused.
  int format = 0;
  if (auto st = Take(j, "format", format); !st) return st.error();
  if (format > kStateFileFormat) {
    return Errorf("agent state has format {}, newer than this program reads", format);
  }
  AgentState s;
  Status st;
  auto take = [&](const char* key, auto& out) {
    // Once st holds an error the remaining calls do nothing, so the first bad key is the one
    // reported.
    if (st) st = Take(j, key, out);
  };
  take("pid", s.pid);
  take("agent_version", s.agentVersion);
  take("started_at", s.startedAt);
  take("updated_at", s.updatedAt);
  take("service", s.service);
  take("session", s.session);
  take("device_status", s.deviceStatus);
  take("pipe_status", s.pipeStatus);
  take("server_connected", s.serverConnected);
  take("master_key_ready", s.masterKeyReady);
  take("verifier_store_ready", s.verifierStoreReady);
  take("server", s.server);
  take("fail_count", s.failCount);
  take("backoff_seconds", s.backoffSeconds);
  take("next_attempt_at", s.nextAttemptAt);
  if (!st) return st.error();
  if (auto it = j.find("last_attempt"); it != j.end() && !it->is_null()) {
    // find on a non-object returns end(), so without this test a string here would pass as an
    // empty attempt.
    if (!it->is_object()) return Error("agent state: last_attempt has the wrong type");
    if (auto r = Take(*it, "time", s.lastAttempt.time); !r) return r.error();
    if (auto r = Take(*it, "outcome", s.lastAttempt.outcome); !r) return r.error();
    if (auto r = Take(*it, "error", s.lastAttempt.error); !r) return r.error();
  }
  if (auto it = j.find("verifier_users"); it != j.end() && !it->is_null()) {
    // Stricter than Take: get alone would accept 3.7 and cut it to 3.
    if (!it->is_number_integer()) return Error("agent state: verifier_users has the wrong type");
    s.verifierUsers = it->get<std::int64_t>();
  }
  return s;
}

Status WriteAgentState(const std::filesystem::path& file, const AgentState& s) {
  return utils::WriteFile(file, EncodeAgentState(s), 0600);
}

Result<std::optional<AgentState>> ReadAgentState(const std::filesystem::path& file) {
  std::error_code ec;
  // Only a definite "does not exist" means no record. If the check itself fails, ec is set and the
  // read below goes ahead.
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<AgentState>{};
  auto text = utils::ReadFileToBytes(file);
  if (!text) return Wrapf(text.error(), "read {}: {}", file.string(), text.error());
  auto s = DecodeAgentState(*text);
  if (!s) return Wrapf(s.error(), "{}: {}", file.string(), s.error());
  return std::optional<AgentState>(std::move(*s));
}

}  // namespace q7::service
