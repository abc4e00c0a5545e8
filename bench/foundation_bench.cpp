// Foundation figures, each beside a reference measured in the same run:
//  - GetConfig after the first read, beside a plain map lookup under a mutex;
//  - one log line through the component logger, the CR LF converter and the rotating writer,
//    beside a raw write(2) of the same bytes to an append-only file.
// The "ratio" counters are ours / reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "lib/logger/format.h"
#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "platform/simulated_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& Root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("q7_foundation_bench_" + std::to_string(::getpid()));
    fs::create_directories(r / "ProgramData" / "Velmora" / "Q7IdentityAgent" / "log");
    static q7::platform::SimulatedHost host(r);
    q7::platform::Host::SetDefault(&host);
    return r;
  }();
  return root;
}

fs::path DataFolder() { return Root() / "ProgramData" / "Velmora" / "Q7IdentityAgent"; }

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_GetConfigCached(benchmark::State& state) {
  std::ofstream(DataFolder() / "tenant") << "tenant-0001";
  if (!q7::utils::GetConfig("tenant")) state.SkipWithError("first read failed");
  std::mutex m;
  std::map<std::string, std::string, std::less<>> ref{{"tenant", "tenant-0001"}};
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto v = q7::utils::GetConfig("tenant");
    auto t1 = Clock::now();
    std::string copy;
    {
      std::lock_guard lock(m);
      copy = ref.find(std::string_view("tenant"))->second;
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(copy);
    ours += t1 - t0;
    plain += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["getconfig_ns"] = Ns(ours) / n;
  state.counters["map_ns"] = Ns(plain) / n;
  state.counters["ratio"] = Ns(ours) / Ns(plain);
}
BENCHMARK(BM_GetConfigCached);

void BM_LogLineVsRawWrite(benchmark::State& state) {
  const fs::path log_dir = DataFolder() / "log";
  static q7::logger::Logger& lg = q7::logger::New("lib_utils");
  static const bool reset = [&] {
    q7::logger::ResetLogPathAndLogLevel(log_dir / "service.log", DataFolder() / "component.debug");
    return true;
  }();
  benchmark::DoNotOptimize(reset);

  // The same bytes the logger writes: one formatted line with its CR LF.
  std::string raw = q7::logger::FormatLine(q7::logger::Level::kInfo,
                                           std::chrono::system_clock::now(), "BM_LogLineVsRawWrite",
                                           __FILE__, __LINE__, "SetDeviceStatus approved");
  raw.insert(raw.size() - 1, "\r");
  const fs::path raw_path = log_dir / "raw.log";
  int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) state.SkipWithError("open raw file");

  Clock::duration ours{}, plain{};
  std::size_t raw_size = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    LOG_INFO(lg, "SetDeviceStatus {}", "approved");
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(::write(fd, raw.data(), raw.size()));
    auto t2 = Clock::now();
    ours += t1 - t0;
    plain += t2 - t1;
    raw_size += raw.size();
    if (raw_size > (1u << 20)) {  // keep the reference file the size the log file rotates at
      state.PauseTiming();
      benchmark::DoNotOptimize(::ftruncate(fd, 0));
      raw_size = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["log_line_ns"] = Ns(ours) / n;
  state.counters["raw_write_ns"] = Ns(plain) / n;
  state.counters["ratio"] = Ns(ours) / Ns(plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_LogLineVsRawWrite);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Root(), ec);
  return 0;
}
