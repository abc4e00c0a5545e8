/*
 * Runs the programs a measurement needs as child processes and reads their cost from /proc.
 * Process owns one child from fork to reaping, together with the parent's ends of its pipes;
 * simulator control and device installation are built on it. A Simulator has to go through Create,
 * which obtains the certificate paths, then Start, which learns the ports, before Control can
 * reach it. SIGINT and SIGTERM only set a flag that the read loops poll, so an interrupted run
 * still unwinds through the destructors that end children and delete folders.
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/q7-directory-sim/control_client.h"

extern char** environ;

namespace q7::bench {

namespace fs = std::filesystem;
using json = nlohmann::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file that can't be opened gives an empty string, the same as an empty file. Sample relies on
// this when a process vanishes between two reads.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Status WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a full disk shows up in the stream state here
  // and not unseen in the destructor.
  out.close();
  if (!out) return Errorf("write {} failed", p.string());
  return {};
}

namespace {

// A signal handler may portably write only this kind of object. Nothing sets it back to 0, so
// after one signal each later wait in ReadLine or Output gives up too.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Reaps `pid` within `limit` without regard to an interruption (used while ending children).
std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds limit) {
  // waitpid has no timeout of its own, so this polls with WNOHANG every 5 ms. The child is tried
  // before the clock is checked, so a limit of 0 still reaps one that has already ended.
  const auto end = Clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return 0;  // not our child any more: nothing to reap
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// An empty path discards the stream. A named file is appended to, so successive children given the
// same path add to it and earlier output survives a restart.
int OpenForChild(const fs::path& p) {
  if (p.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

void InstallInterruptHandler() {
  // The flags stay zero, without SA_RESTART, so blocking calls can return EINTR. That is why the
  // loops below treat EINTR as a reason to go round again and not as a failure.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return g_interrupted != 0; }

// ---- Process ------------------------------------------------------------------------------

Result<Process> Process::Start(const Spawn& spawn) {
  if (spawn.argv.empty()) return Error("no program to start");
  // Everything the child needs is built before the fork: after it, the child only calls
  // async-signal-safe functions.
  std::vector<char*> argv;
  for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Applied after the inherited variables, so a value in spawn.env replaces one of the same name
  // and the child never sees duplicates.
  for (const auto& [k, v] : spawn.env) vars[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete: a later push_back could move the strings and
  // leave envp dangling.
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);

  int inFds[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of other children. Without it a sibling could hold a
  // pipe's write end open, and the reader would never see end of file. dup2 clears the flag on the
  // copies at 0, 1 and 2.
  if (spawn.pipeIn && ::pipe2(inFds, O_CLOEXEC) != 0) return Errorf("pipe: {}", ::strerror(errno));
  const int in = spawn.pipeIn ? inFds[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  if (spawn.pipeOut && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in, inFds[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Errorf("pipe: {}", ::strerror(e));
  }
  const int out = spawn.pipeOut ? pipeFds[1] : OpenForChild(spawn.out);
  const int err = OpenForChild(spawn.err);
  const auto closeAll = [&] {
    // With pipes in use, in is inFds[0] and out is pipeFds[1], so these five cover each descriptor
    // once.
    for (int fd : {in, out, err, pipeFds[0], inFds[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (in < 0 || out < 0 || err < 0) {
    closeAll();
    return Errorf("open the standard files of {}: {}", spawn.argv[0], ::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    closeAll();
    return Errorf("fork for {}: {}", spawn.argv[0], ::strerror(e));
  }
  // The child gets its own process group, so a Ctrl-C at the terminal reaches only the harness,
  // which then ends its children in order. The death signal covers a harness that is itself
  // killed.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will come. The changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  Process p;
  p.pid_ = pid;
  p.outFd_ = pipeFds[0];
  p.inFd_ = inFds[1];
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      outFd_(std::exchange(o.outFd_, -1)),
      inFd_(std::exchange(o.inFd_, -1)),
      buffered_(std::move(o.buffered_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

// The child held so far is ended and reaped before the new one is taken over, so assignment can
// block for the grace period.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    End();
    pid_ = std::exchange(o.pid_, -1);
    outFd_ = std::exchange(o.outFd_, -1);
    inFd_ = std::exchange(o.inFd_, -1);
    buffered_ = std::move(o.buffered_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { End(); }

// Also reaps: the first call after the exit stores the wait status, and later calls answer from it
// without waitpid. A pid must not be waited for or signalled after reaping, since the kernel may
// reuse it.
bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  else if (r < 0 && errno != EINTR) status_ = 0;
  return !status_;
}

// Decodes the raw wait status: 256 gives "exit 1", and 9 gives "signal 9" with its name. Empty
// while no status has been collected.
std::string Process::ExitText() const {
  if (!status_) return {};
  if (WIFEXITED(*status_)) return fmt::format("exit {}", WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) {
    return fmt::format("signal {} ({})", WTERMSIG(*status_), ::strsignal(WTERMSIG(*status_)));
  }
  return fmt::format("wait status {}", *status_);
}

bool Process::ExitedCleanly() const {
  return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

// Returns the next line without its newline. Bytes read past it stay in buffered_ for the next
// call, so "a\nb\n" arriving at once serves two calls. A buffered line is returned even when the
// limit is 0 or an interrupt is pending.
Result<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  if (outFd_ < 0) return Error("standard output is not piped");
  const auto end = Clock::now() + limit;
  for (;;) {
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (Interrupted()) return Error("interrupted");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return Error("no line within the time limit");
    pollfd p{outFd_, POLLIN, 0};
    // Waits in slices of at most 200 ms so that an interrupt arriving just before poll is still
    // noticed soon. With 350 ms left it waits 200, then about 150.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (r < 0 && errno != EINTR) return Errorf("poll: {}", ::strerror(errno));
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("standard output ended");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// Collects what is left of standard output until end of file, then requires exit code 0 within the
// same limit. Text already taken by ReadLine is not included, and on failure the collected text is
// dropped.
Result<std::string> Process::Output(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string text = std::move(buffered_);
  buffered_.clear();
  while (outFd_ >= 0) {
    if (Interrupted()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{outFd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(outFd_);
      outFd_ = -1;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  // End of file can come slightly before the exit, so the child still gets what remains of the
  // limit, and at least 1 ms if none does.
  const bool ended = WaitFor([&] { return !Running(); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::max(end - Clock::now(), Clock::duration(1ms))),
                             5ms);
  if (!ended) {
    End(1s);
    return Error(Interrupted() ? "interrupted" : "did not finish within the time limit");
  }
  if (!ExitedCleanly()) return Errorf("ended with {}", ExitText());
  return text;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Sends SIGTERM, waits for the grace period, then sends SIGKILL. Calling it again is harmless,
// because the stored status and the -1 descriptors make each step a no-op. The status is kept, so
// ExitText still works afterwards.
void Process::End(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    if (Running()) {
      ::kill(pid_, SIGTERM);
      status_ = ReapWithin(pid_, grace);
      if (!status_) {
        ::kill(pid_, SIGKILL);
        status_ = ReapWithin(pid_, 10s);
      }
    }
  }
  if (outFd_ >= 0) {
    ::close(outFd_);
    outFd_ = -1;
  }
  if (inFd_ >= 0) {
    ::close(inFd_);
    inFd_ = -1;
  }
}

Status Process::WriteLine(std::string_view line) {
  if (inFd_ < 0) return Error("standard input is not piped");
  std::string text(line);
  text += '\n';
  std::string_view left = text;
  // A pipe may accept only part of the text; the loop drops what was written and sends the rest.
  while (!left.empty()) {
    const ssize_t n = ::write(inFd_, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write to the child's input: {}", ::strerror(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Signals all children first and lets them share one grace period: five children with 2 s of grace
// take about 2 s, not 10. Stragglers are killed, then End reaps them and closes their pipes.
void EndAll(std::span<Process* const> children, std::chrono::milliseconds grace) {
  for (Process* c : children) {
    if (c->Running()) c->Signal(SIGTERM);
  }
  const auto end = Clock::now() + grace;
  for (;;) {
    bool any = false;
    // Running() stands first so that it is called for each child; with the operands swapped, the
    // short circuit would skip reaping the later ones.
    for (Process* c : children) any = c->Running() || any;
    if (!any || Clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  for (Process* c : children) {
    if (c->Running()) c->Signal(SIGKILL);
  }
  for (Process* c : children) c->End(10s);
}

const char* AgentProgram() { return Q7_AGENT; }
const char* InstallProgram() { return Q7_INSTALL; }

// ---- Simulator ----------------------------------------------------------------------------

Result<Simulator> Simulator::Create(const fs::path& dir) {
  Simulator s;
  s.dir_ = dir;
  // This child runs to completion and prints JSON naming the files it made. The long-lived server
  // is a separate process, begun by Start.
  auto p =
      Process::Start(Spawn({Q7_DIRECTORY_SIM, "ca", "--out", (dir / "ca").string()}).PipeOut());
  if (!p) return p.error();
  auto out = p->Output(60s);
  if (!out) return Errorf("simulator ca: {}", out.error().Message());
  try {
    const json ca = json::parse(*out);
    s.caFile_ = ca.at("ca").get<std::string>();
    s.cert_ = ca.at("cert").get<std::string>();
    s.key_ = ca.at("key").get<std::string>();
  } catch (const std::exception& e) {
    return Errorf("simulator ca printed no paths ({})", e.what());
  }
  return s;
}

Status Simulator::Start(std::uint16_t port, std::uint16_t controlPort) {
  auto p =
      Process::Start(Spawn({Q7_DIRECTORY_SIM, "serve", "--state", (dir_ / "sim").string(), "--cert",
                            cert_.string(), "--key", key_.string(), "--port", std::to_string(port),
                            "--control-port", std::to_string(controlPort)})
                         .Err(dir_ / "simulator.err")
                         .PipeOut());
  if (!p) return p.error();
  // The move ends a simulator still held from an earlier Start, but only after the new one has
  // been spawned. Call Stop first when both would use the same port.
  proc_ = std::move(*p);
  auto line = proc_.ReadLine(30s);
  if (!line) {
    proc_.End();
    return Errorf("the simulator printed no ports ({}; {})", line.error().Message(),
                  ReadAll(dir_ / "simulator.err"));
  }
  try {
    const json ports = json::parse(*line);
    // The ports come from the child's reply, not from the arguments, and Control uses the value
    // stored here.
    port_ = ports.at("port").get<std::uint16_t>();
    control_ = ports.at("control_port").get<std::uint16_t>();
  } catch (const std::exception& e) {
    proc_.End();
    return Errorf("the simulator's ports line is not understood ({})", e.what());
  }
  return {};
}

void Simulator::Stop() { proc_.End(); }

Result<std::string> Simulator::Control(std::string_view method, std::string_view path,
                                       std::string_view body) const {
  auto a = q7::dirsim::CallControl(control_, method, path, body);
  if (!a) return Errorf("control {} {}: {}", method, path, a.error().Message());
  // Any status other than 200 is an error, including other 2xx codes.
  if (a->status != 200)
    return Errorf("control {} {}: HTTP {} {}", method, path, a->status, a->body);
  return a->body;
}

// ---- installation -------------------------------------------------------------------------

fs::path DataFolder(const fs::path& hostRoot) {
  return hostRoot / "ProgramData/Velmora/Q7IdentityAgent";
}

Result<Enrolment> InstallDevice(const fs::path& hostRoot, std::string_view tenant,
                                std::string_view server) {
  const fs::path record = hostRoot / "enrolment.json";
  auto p = Process::Start(Spawn({Q7_INSTALL, "--tenant", std::string(tenant), "--domain",
                                 std::string(server), "--enrolment-out", record.string()})
                              .Env("Q7_HOST_ROOT", hostRoot.string())
                              .Err(hostRoot / "install.err")
                              .PipeOut());
  if (!p) return p.error();
  auto out = p->Output(120s);
  if (!out)
    return Errorf("q7-install: {} {}", out.error().Message(), ReadAll(hostRoot / "install.err"));
  // The record carries key2 and the master key: read what the directory needs, then delete it.
  std::string text = ReadAll(record);
  std::error_code ec;
  // Deleted before parsing, so a record that can't be understood does not stay on disk either.
  fs::remove(record, ec);
  Enrolment e;
  try {
    const json doc = json::parse(text);
    e.deviceId = doc.at("deviceId").get<std::string>();
    e.publicKey = doc.at("publicKey").get<std::string>();
    e.metaKey = doc.at("deviceMetaKey").get<std::string>();
  } catch (const std::exception& ex) {
    return Errorf("the enrolment record is not understood ({})", ex.what());
  }
  return e;
}

std::string DeviceRecord(const Enrolment& e, std::string_view tenant, std::string_view status) {
  return json{{"id", e.deviceId},
              {"tenant", tenant},
              {"publicKey", e.publicKey},
              {"status", status},
              {"metaKey", e.metaKey}}
      .dump();
}

// ---- /proc ----------------------------------------------------------------------------------

long long StatusField(const std::string& text, std::string_view key) {
  auto pos = text.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  return std::atoll(text.c_str() + pos + key.size() + 1);
}

// Takes one reading of a process. If it is already gone, the sample keeps its default values; the
// files are read one after another, so the figures are not from a single instant.
ProcSample Sample(pid_t pid) {
  ProcSample s;
  const std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return s;
  // Fields after the command name, which ends with the last ')': state is field 3, utime 14.
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // f[0] is field 3, so field 14 (utime) is f[11] and field 15 (stime) is f[12]. Both count clock
  // ticks: 150 + 50 at 100 ticks a second is 2 s.
  if (f.size() > 12) s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  const std::string status = ReadAll(fmt::format("/proc/{}/status", pid));
  s.rssKb = StatusField(status, "VmRSS");
  s.rssAnonKb = StatusField(status, "RssAnon");
  s.rssFileKb = StatusField(status, "RssFile");
  s.threads = static_cast<int>(StatusField(status, "Threads"));
  s.pssKb = StatusField(ReadAll(fmt::format("/proc/{}/smaps_rollup", pid)), "Pss");
  std::error_code ec;
  // The switch counts in a status file belong to one thread, so they are summed over the task
  // folder. Threads that have already ended are not counted, so the sum can fall between two
  // samples.
  for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string t = ReadAll(it->path() / "status");
    const long long v = StatusField(t, "voluntary_ctxt_switches");
    s.voluntary += v;
    s.ctxSwitches += v + StatusField(t, "nonvoluntary_ctxt_switches");
  }
  return s;
}

// ---- TempFolder ---------------------------------------------------------------------------

TempFolder::TempFolder(std::string_view tag) {
  std::string tmpl = (fs::temp_directory_path() / ("q7_" + std::string(tag) + "_XXXXXX")).string();
  // mkdtemp replaces the six X characters inside tmpl, so afterwards the string holds the real,
  // unique path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // The error_code overload keeps file system errors from being thrown out of a destructor.
  fs::remove_all(path_, ec);
}

}  // namespace q7::bench
