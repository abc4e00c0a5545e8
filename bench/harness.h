// What the load drivers (agent_bench, fleet) share to run the real programs from outside: child
// processes they own and end by pid, the directory simulator with its control API, the
// installation of one device into a host root, and readings of a process from /proc.
//
// Lifetime: a `Process` owns its child from `Start` until it has been reaped; its destructor
// ends the child (SIGTERM, a grace period, then SIGKILL) so no exit path leaves one behind.
// Children run in a process group of their own, so a Ctrl-C at the terminal reaches the driver
// alone and the driver ends them in order; they also get SIGKILL should the driver itself die.
// `Simulator` owns its `Process` the same way. Everything here is for one thread, the driver's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace q7::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d);
double Seconds(Clock::duration d);
std::string ReadAll(const std::filesystem::path& p);
Status WriteAll(const std::filesystem::path& p, std::string_view text);

// SIGINT and SIGTERM set a flag instead of ending the driver, so its destructors end the
// children and remove the folders. `Interrupted` reads the flag; every wait below gives up when
// it is set.
void InstallInterruptHandler();
bool Interrupted();

// Polls `pred` every `step` until it holds, `limit` passes or the driver is interrupted.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step = 20ms);

// How to start a child: Spawn({program, args...}).Env("K", "v").Err(file).PipeOut().PipeIn().
struct Spawn {
  explicit Spawn(std::vector<std::string> args) : argv(std::move(args)) {}
  Spawn& Env(std::string key, std::string value) {
    env.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Spawn& Out(std::filesystem::path p) {
    out = std::move(p);
    return *this;
  }
  Spawn& Err(std::filesystem::path p) {
    err = std::move(p);
    return *this;
  }
  Spawn& PipeOut() {
    pipeOut = true;
    return *this;
  }
  Spawn& PipeIn() {
    pipeIn = true;
    return *this;
  }

  std::vector<std::string> argv;                         // argv[0] is the program's path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the driver's own
  std::filesystem::path out;  // standard output to this file (appended); /dev/null when empty
  std::filesystem::path err;  // the same for standard error
  bool pipeOut = false;       // standard output to a pipe the driver reads (ReadLine, Output)
  bool pipeIn = false;        // standard input from a pipe the driver writes (WriteLine)
};

class Process {
 public:
  Process() = default;
  static Result<Process> Start(const Spawn& spawn);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t Pid() const { return pid_; }
  bool Valid() const { return pid_ > 0; }
  // Whether the child still runs; reaps it (and keeps its wait status) once it has ended.
  bool Running();
  // "exit 0", "exit 3", "signal 11 (Segmentation fault)"; empty while it runs.
  std::string ExitText() const;
  bool ExitedCleanly() const;  // exit status 0

  // `line` and a line end to the piped standard input.
  Status WriteLine(std::string_view line);
  // One line of the piped standard output, without its line end.
  Result<std::string> ReadLine(std::chrono::milliseconds limit);
  // The rest of the piped standard output and the exit, within `limit`; an error names a
  // non-zero exit or the time-out (the child is ended then).
  Result<std::string> Output(std::chrono::milliseconds limit);
  void Signal(int sig);
  // SIGTERM, up to `grace` for it to exit, then SIGKILL; always reaps.
  void End(std::chrono::milliseconds grace = 10s);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  std::string buffered_;
  std::optional<int> status_;  // the wait status once reaped
};

// Ends many children at once: SIGTERM to each, then a shared grace period, then SIGKILL.
void EndAll(std::span<Process* const> children, std::chrono::milliseconds grace = 15s);

// The programs these drivers run, as built beside them.
const char* AgentProgram();
const char* InstallProgram();

// The directory simulator on loopback, with a test CA of its own in `dir`/ca and its state in
// `dir`/sim. Children that speak to it trust the CA through SSL_CERT_FILE = `CaFile()`.
class Simulator {
 public:
  static Result<Simulator> Create(const std::filesystem::path& dir);
  // Starts serving; ports 0 pick free ones. Returns once both ports listen.
  Status Start(std::uint16_t port = 0, std::uint16_t controlPort = 0);
  // Ends the process (its state folder stays, so a Start serves the same state again).
  void Stop();

  // One control call; an error unless it answers 200. The answer's JSON text otherwise.
  Result<std::string> Control(std::string_view method, std::string_view path,
                              std::string_view body = {}) const;

  std::uint16_t Port() const { return port_; }
  std::uint16_t ControlPort() const { return control_; }
  std::string Server() const { return "localhost:" + std::to_string(port_); }
  const std::filesystem::path& CaFile() const { return caFile_; }
  Process& Proc() { return proc_; }

 private:
  std::filesystem::path dir_, caFile_, cert_, key_;
  std::uint16_t port_ = 0, control_ = 0;
  Process proc_;
};

// What the simulator needs to enrol a device (no secret kept: the record's key material is
// read and the record deleted at once).
struct Enrolment {
  std::string deviceId;
  std::string publicKey;
  std::string metaKey;  // the master key sealed under key2, which the directory hands back
};
// Runs q7-install into `hostRoot` for `tenant` at `server`.
Result<Enrolment> InstallDevice(const std::filesystem::path& hostRoot, std::string_view tenant,
                                std::string_view server);
// The JSON body of POST /devices for `e`.
std::string DeviceRecord(const Enrolment& e, std::string_view tenant, std::string_view status);

// The data folder inside a host root.
std::filesystem::path DataFolder(const std::filesystem::path& hostRoot);

// One reading of a process from /proc.
struct ProcSample {
  double cpuSeconds = 0;  // user and system, every thread
  long long ctxSwitches = 0, voluntary = 0;
  long long rssKb = 0, rssAnonKb = 0, rssFileKb = 0, pssKb = 0;
  int threads = 0;
};
ProcSample Sample(pid_t pid);
// The number after "key:" in a /proc status-style text; 0 when absent.
long long StatusField(const std::string& text, std::string_view key);

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempFolder {
 public:
  explicit TempFolder(std::string_view tag);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Interrupted()) return false;
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return !Interrupted() && pred();
}

}  // namespace q7::bench
