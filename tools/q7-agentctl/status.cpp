/*
 * Gathers one agent's state from several independent sources into a report, then turns that report
 * into an exit code, text or JSON. CollectStatus finds the data folder, reads the status and state
 * files, and uses the recorded pid to judge whether the record is current. Only then does it try
 * the pipe, because that judgement decides whether the checks may be asked. Values start from a
 * current record and are overridden by live answers. Store counts and the last log error need no
 * running agent. The exit code and both renderers work from the report alone.
 */
#include "tools/q7-agentctl/status.h"

#include <fmt/core.h>
#include <signal.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/ipc/channel.h"
#include "lib/logon/logon_client.h"
#include "lib/utils/data_folder.h"

namespace q7::agentctl {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Device statuses in which the pipe offers only "set_connected": the read-only checks would be
// refused there, and a refused action is an error line in the agent's log.
bool PipeOffersChecks(std::string_view status) {
  // An empty status counts as not offering the checks, so an unknown status gets the plain
  // connection only. A status not listed here is taken to offer them.
  return !status.empty() && status != "removed" && status != "restricted" &&
         status != "device_uuid_duplicated" && status != "device_signature_changed";
}

// Seconds since the epoch as UTC text; 86400 gives 1970-01-02T00:00:00Z. Zero and negative times
// mean "not set" and give an empty string, which callers show as such or turn into null.
std::string Rfc3339(std::int64_t t) {
  if (t <= 0) return {};
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whether `pid` is a live agent process (not a reused id of some other program).
bool AgentProcessAlive(std::int64_t pid) {
  // Zero and negative ids must not reach kill(), which would take them as process groups instead
  // of one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM still means the process exists,
  // just under another user, so an unprivileged caller gets the right answer.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (!std::getline(comm, name)) return true;  // no /proc: the signal check has to do
  // A prefix comparison, because the kernel cuts the name in comm to 15 characters.
  return name.rfind("velmq7ia", 0) == 0;
}

// The "ready" of a check reply, nullopt when the reply is not a successful one.
std::optional<bool> ReadyOf(const logon::Reply& r) {
  // Each step that does not fit gives nullopt rather than false, so a malformed reply leaves the
  // recorded value standing instead of reporting "not ready". Parsing runs with exceptions off and
  // signals bad JSON through is_discarded().
  if (!r.success) return std::nullopt;
  json j = json::parse(r.json, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return std::nullopt;
  auto ready = data->find("ready");
  if (ready == data->end() || !ready->is_boolean()) return std::nullopt;
  return ready->get<bool>();
}

// Connects to the pipe and, when the agent offers them, asks the two read-only checks. A
// watchdog closes the connection after `timeout`, so a hung agent cannot hang the tool.
void CheckPipe(StatusReport& r, bool askChecks, std::chrono::milliseconds timeout) {
  auto client = logon::Client::Connect(ipc::kPipeName);
  if (!client) {
    r.pipeError = client.error().Message();
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  bool done = false, timedOut = false;
  // Declared after the mutex, the condition variable and the flags it captures, so it is joined
  // before they are destroyed. One time limit spans both requests together. The wait also ends on
  // a stop request, and with done still false that would be taken for a timeout; finish()
  // therefore has to run before the thread object goes out of scope.
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, stop, timeout, [&] { return done; })) {
      timedOut = true;
      (void)(*client)->Connection().Close();
    }
  });
  // Sets done under the lock so the watchdog cannot miss it between testing the predicate and
  // going to sleep.
  auto finish = [&] {
    {
      std::lock_guard lk(m);
      done = true;
    }
    cv.notify_all();
  };
  if (!askChecks) {
    // A plain connection the agent accepted: it serves the pipe. Nothing is sent.
    r.pipeAnswers = true;
    finish();
    return;
  }
  auto connected = (*client)->Send("check_websocket_connected", "");
  // The second check is sent only when the first succeeded. Otherwise the first failure is carried
  // over, so both results test false and the first error is the one reported.
  auto master = connected ? (*client)->Send("check_master_key", "") : connected;
  finish();
  // The join makes the plain read of timedOut below race-free. A timeout replaces the error text
  // only when a request failed; answers that arrived in full are kept even if the watchdog fired
  // just afterwards.
  watchdog.join();
  if (!connected || !master) {
    const Error& e = !connected ? connected.error() : master.error();
    r.pipeError = timedOut ? fmt::format("no answer within {} ms", timeout.count()) : e.Message();
    return;
  }
  r.pipeAnswers = true;
  r.liveServerConnected = ReadyOf(*connected);
  r.liveMasterKeyReady = ReadyOf(*master);
}

// SELECT count(*) on a plain store, opened read-only: the tool never creates or changes it.
Count CountRows(const fs::path& file, std::string_view table) {
  // The result holds either a value or an error. An empty table is a value of 0, not an error,
  // because the optional is set as soon as a row arrives.
  Count c;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // CollectStatus compares against this exact text to tell an absent store from a broken one, so
    // both places must change together.
    c.error = "no store";
    return c;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    // Waits up to two seconds for a lock held by a writer before giving up with a busy error.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    // A table name cannot be bound as a parameter, so it goes into the statement text. The callers
    // in this file pass literals.
    const std::string sql = fmt::format("SELECT count(*) FROM \"{}\"", table);
    rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) c.value = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // The message belongs to the connection, so it is copied before the close. A failed open
  // normally still yields a handle with its own message, which must be closed too; without a
  // handle the text comes from the result code.
  if (!c.value)
    c.error = fmt::format("{}: {}", file.filename().string(),
                          db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_close(db);
  return c;
}

// The value of `key` in a key=value log line: quoted (with backslash escapes) or bare.
std::optional<std::string> LogField(std::string_view line, std::string_view key) {
  std::size_t pos = 0;
  const std::string needle = std::string(key) + "=";
  while ((pos = line.find(needle, pos)) != std::string_view::npos) {
    // A match counts only at the start of the line or after a space, so looking for "time" skips
    // over "uptime=5".
    if (pos == 0 || line[pos - 1] == ' ') break;
    pos += needle.size();
  }
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + needle.size());
  std::string out;
  if (rest.empty() || rest.front() != '"') {
    // A bare value runs to the next space, or to the end of the line when there is none.
    return std::string(rest.substr(0, rest.find(' ')));
  }
  // Starts behind the opening quote and undoes escapes: msg="a \"b\" c" gives a "b" c. A backslash
  // before a character other than n, t or r yields that character itself. If the closing quote is
  // missing, the text read so far is returned.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < rest.size()) {
      const char n = rest[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The last error (or fatal) line in the tail of the service log.
std::optional<LogLine> LastErrorLine(const fs::path& log, std::string& problem) {
  std::ifstream in(log, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A log that does not exist is normal and stays silent; one that exists but cannot be opened
    // is reported as a problem.
    if (fs::exists(log, ec)) problem = fmt::format("cannot read {}", log.string());
    return std::nullopt;
  }
  constexpr std::streamoff kTail = 256 * 1024;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Bounds the work on a large log: with 300000 bytes, reading starts at offset 37856. The first
  // line read may then be a fragment, and an error older than the tail is not found.
  in.seekg(size > kTail ? size - kTail : 0);
  std::optional<LogLine> last;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto level = LogField(line, "level");
    if (!level || (*level != "error" && *level != "fatal")) continue;
    // Each match overwrites the one before, so the newest remains at the end. A line without a msg
    // field is shown whole.
    last = LogLine{LogField(line, "time").value_or(""), LogField(line, "msg").value_or(line)};
  }
  return last;
}

}  // namespace

// Failures are recorded in the report rather than ending the collection, except when there is no
// data folder to look in. The two early returns leave the remaining fields at their defaults.
StatusReport CollectStatus(const StatusOptions& options) {
  StatusReport r;
  auto folder = utils::GetDataFolder();
  if (!folder) {
    // dataFolder stays empty here, which is how ExitCodeOf and RenderText tell "could not find
    // out" from "not installed".
    r.problems.push_back(folder.error().Message());
    r.agent = std::string(kAgentNotRunning);
    return r;
  }
  r.dataFolder = *folder;
  std::error_code ec;
  r.installed = fs::is_directory(*folder, ec);
  if (!r.installed) {
    r.agent = std::string(kAgentNotRunning);
    return r;
  }

  if (auto status = utils::ReadFileToBytes(*folder / "device_status"); status) {
    r.deviceStatus = *status;
  } else {
    // This error goes into its own field and not into problems, so it does not influence the exit
    // status.
    r.deviceStatusError = status.error().Message();
  }

  // A successful read can still carry no record; state is then empty and no problem is noted.
  if (auto state = service::ReadAgentState(*folder / service::kStateFileName); !state) {
    r.stateError = state.error().Message();
    r.problems.push_back(r.stateError);
  } else {
    r.state = std::move(*state);
  }
  // A record left by an agent that died without marking itself stopped fails the process test, so
  // its old values are not presented as current. Later code dereferences state whenever
  // stateCurrent is true, relying on the record check made here.
  const bool processAlive =
      r.state && r.state->service != service::kServiceStopped && AgentProcessAlive(r.state->pid);
  r.stateCurrent = processAlive;

  // The checks are asked only of an agent known to offer them: its pipe server started in a
  // status with the full set of actions.
  const bool askChecks = r.stateCurrent && PipeOffersChecks(r.state->pipeStatus);
  CheckPipe(r, askChecks, options.pipeTimeout);
  // An answering pipe outweighs the record, so an agent with an unreadable state file is still
  // reported as running. The process test matters only when the pipe is silent.
  r.agent = std::string(r.pipeAnswers  ? kAgentRunning
                        : processAlive ? kAgentNotAnswering
                                       : kAgentNotRunning);

  // With a stale record these stay false or unset, so a connection from the previous run does not
  // show as present.
  if (r.stateCurrent) {
    r.serverConnected = r.state->serverConnected;
    r.masterKeyReady = r.state->masterKeyReady;
    r.verifierStoreReady = r.state->verifierStoreReady;
    r.verifierUsers = r.state->verifierUsers;
  }
  // The agent's own answers are newer than its record.
  if (r.liveServerConnected) r.serverConnected = *r.liveServerConnected;
  // A live "not ready" also replaces a recorded "ready".
  if (r.liveMasterKeyReady) r.masterKeyReady = *r.liveMasterKeyReady;

  r.randomUsers = CountRows(*folder / "random.db", "user");
  r.activityPending = CountRows(*folder / "activity.db", "activity_cache");
  // A store that does not exist yet is left out of the problems, so a fresh installation can still
  // exit as merely not running.
  for (const Count* c : {&r.randomUsers, &r.activityPending}) {
    if (!c->value && c->error != "no store") r.problems.push_back(c->error);
  }
  std::string logProblem;
  r.lastError = LastErrorLine(*folder / "log" / "service.log", logProblem);
  if (!logProblem.empty()) r.problems.push_back(logProblem);
  return r;
}

// The order of the tests is the priority. A running agent gives 0 even with problems noted, while
// for any other agent a problem hides the finer codes: a stopped agent with an unreadable log
// gives 1, not 3.
int ExitCodeOf(const StatusReport& r) {
  if (!r.installed) return r.dataFolder.empty() ? kExitError : kExitNotInstalled;
  if (r.agent == kAgentRunning) return kExitRunning;
  if (!r.problems.empty()) return kExitError;
  if (r.agent == kAgentNotAnswering) return kExitNotAnswering;
  return kExitNotRunning;
}

namespace {

std::string YesNo(bool ready) { return ready ? "ready" : "not ready"; }

// Time 86400, outcome "failed" and error "timeout" give "1970-01-02T00:00:00Z failed: timeout".
std::string Attempt(const service::ConnectionAttempt& a) {
  if (a.time == 0) return "none yet";
  std::string out = fmt::format("{} {}", Rfc3339(a.time), a.outcome);
  if (!a.error.empty()) out += ": " + a.error;
  return out;
}

// Adds the reason for a missing connection from the recorded session. The stateCurrent test has to
// come before the session tests, since it guarantees a record and keeps a stale session from being
// explained as the present one.
std::string ServerLine(const StatusReport& r) {
  const auto& s = r.state;
  std::string where = s && !s->server.empty() ? fmt::format(" ({})", s->server) : "";
  if (r.serverConnected) return "connected" + where;
  if (!r.stateCurrent) return "not connected";
  std::string out = "not connected" + where;
  // Without a scheduled time no later branch matches either, and the line stays a plain "not
  // connected".
  if (s->session == service::kSessionWaiting && s->nextAttemptAt > 0) {
    out += fmt::format("; next attempt at {} (back-off {} s)", Rfc3339(s->nextAttemptAt),
                       s->backoffSeconds);
  } else if (s->session == service::kSessionDialing || s->session == service::kSessionPreparing) {
    out += "; connecting";
  } else if (s->session == service::kSessionDisabled) {
    out += "; kept offline at the logon component's request";
  } else if (s->session == service::kSessionEnded) {
    out += "; no further connection until the agent restarts";
  } else if (s->session == service::kSessionNotStarted) {
    out += "; no server session in this device status";
  }
  return out;
}

// "1 user", "2 users".
std::string Counted(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string CountText(const Count& c, std::string_view one, std::string_view many) {
  if (c.value) return Counted(*c.value, one, many);
  return fmt::format("unknown ({})", c.error);
}

}  // namespace

std::string RenderText(const StatusReport& r) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    // Labels are padded to 18 columns, so a new label needs at most 17 characters to keep a gap
    // before its value.
    out += fmt::format("{:<18}{}\n", label, value);
  };
  if (!r.host.empty()) line("Host", r.host);
  if (!r.installed) {
    if (r.dataFolder.empty()) {
      line("Agent", "unknown: no data folder can be named here");
    } else {
      line("Agent", "not installed (no data folder " + r.dataFolder.string() + ")");
    }
    for (const auto& p : r.problems) line("Problem", p);
    return out;
  }
  const auto& s = r.state;
  std::string agent;
  if (r.agent == kAgentRunning) {
    agent = "running";
  } else if (r.agent == kAgentNotAnswering) {
    agent = "running but not answering on its pipe";
  } else {
    agent = "not running";
  }
  if (r.stateCurrent) {
    agent += fmt::format(" (pid {}, version {}, started {})", s->pid, s->agentVersion,
                         Rfc3339(s->startedAt));
    if (s->service == service::kServiceStartupFailed) {
      agent += "; start-up failed, idle until stopped";
    } else if (s->service == service::kServiceStarting) {
      agent += "; starting";
    }
  } else if (s && s->service == service::kServiceStopped) {
    agent += fmt::format(" (stopped {})", Rfc3339(s->updatedAt));
  }
  line("Agent", agent);
  line("Pipe", r.pipeAnswers ? "answers" : "does not answer (" + r.pipeError + ")");
  line("Device status",
       r.deviceStatusError.empty() ? r.deviceStatus : "unknown (" + r.deviceStatusError + ")");
  line("Server", ServerLine(r));
  if (s) {
    // The last attempt is shown even from an old record, with the label in the past tense to mark
    // it.
    line(r.stateCurrent ? "Last attempt" : "Last attempt was", Attempt(s->lastAttempt));
    if (r.stateCurrent && s->failCount > 0) {
      line("Back-off", fmt::format("{} s after {} failed attempt{}", s->backoffSeconds,
                                   s->failCount, s->failCount == 1 ? "" : "s"));
    }
  } else if (!r.stateError.empty()) {
    line("Agent record", "unreadable (" + r.stateError + ")");
  }
  line("Master key", YesNo(r.masterKeyReady));
  std::string verifier = YesNo(r.verifierStoreReady);
  // The user count comes only from a current record, so for a stopped agent the line is just "not
  // ready".
  if (r.verifierUsers) verifier += ", " + Counted(*r.verifierUsers, "user", "users");
  line("Verifier store", verifier);
  line("Random-key store", CountText(r.randomUsers, "user", "users"));
  line("Activity",
       CountText(r.activityPending, "record waiting for upload", "records waiting for upload"));
  if (r.lastError) line("Last error", r.lastError->time + " " + r.lastError->message);
  line("Data folder", r.dataFolder.string());
  for (const auto& p : r.problems) line("Problem", p);
  return out;
}

std::string RenderJson(const StatusReport& r) {
  auto orNull = [](auto v) { return v ? json(*v) : json(nullptr); };
  auto timeOrNull = [](std::int64_t t) { return t > 0 ? json(Rfc3339(t)) : json(nullptr); };
  auto textOrNull = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  const auto* s = r.state ? &*r.state : nullptr;
  // Keys describing the present process read cur and become null or 0 once the record is stale.
  // Keys that stay meaningful after a stop, such as service, server and last_attempt, read s. A
  // new key has to pick one of the two deliberately.
  const auto* cur = r.stateCurrent ? s : nullptr;
  json j;
  j["format"] = 1;
  j["host"] = textOrNull(r.host);
  j["data_folder"] = textOrNull(r.dataFolder.string());
  j["installed"] = r.installed;
  j["agent"] = r.agent;
  j["pid"] = cur ? json(cur->pid) : json(nullptr);
  j["agent_version"] = cur ? json(cur->agentVersion) : json(nullptr);
  j["started_at"] = cur ? timeOrNull(cur->startedAt) : json(nullptr);
  j["service"] = s ? textOrNull(s->service) : json(nullptr);
  j["pipe"] = json{{"answers", r.pipeAnswers}, {"error", textOrNull(r.pipeError)}};
  j["device_status"] = textOrNull(r.deviceStatus);
  j["server_connected"] = r.serverConnected;
  j["master_key_ready"] = r.masterKeyReady;
  j["verifier_store_ready"] = r.verifierStoreReady;
  j["session"] = cur ? textOrNull(cur->session) : json(nullptr);
  j["server"] = s ? textOrNull(s->server) : json(nullptr);
  if (s && s->lastAttempt.time > 0) {
    j["last_attempt"] = json{{"time", Rfc3339(s->lastAttempt.time)},
                             {"outcome", s->lastAttempt.outcome},
                             {"error", textOrNull(s->lastAttempt.error)}};
  } else {
    j["last_attempt"] = nullptr;
  }
  j["fail_count"] = cur ? cur->failCount : 0;
  j["backoff_seconds"] = cur ? cur->backoffSeconds : 0;
  j["next_attempt_at"] = cur ? timeOrNull(cur->nextAttemptAt) : json(nullptr);
  j["users"] = json{{"verifier_store", orNull(r.verifierUsers)},
                    {"random_store", orNull(r.randomUsers.value)}};
  j["activity_pending"] = orNull(r.activityPending.value);
  j["last_error"] = r.lastError
                        ? json{{"time", r.lastError->time}, {"message", r.lastError->message}}
                        : json(nullptr);
  j["state_updated_at"] = s ? timeOrNull(s->updatedAt) : json(nullptr);
  j["problems"] = r.problems;
  // Log text may contain bytes that are not valid UTF-8. The default handler would throw on them;
  // replace substitutes U+FFFD so the output stays parseable.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace q7::agentctl
