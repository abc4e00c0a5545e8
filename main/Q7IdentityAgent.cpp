// The agent process: builds the service from its fixed identity and runs it until it is
// stopped. In this build the process runs in the foreground; SIGINT and SIGTERM stop it.
// It takes no options: "--help" and "--version" answer and exit, anything else is refused.
#include <malloc.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/version.h"
#include "platform/process.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"

namespace {
q7::logger::Logger& Log() { return q7::logger::Component<"">(); }

// Process-wide memory settings, made before any thread or database exists. The agent idles
// for days with a handful of threads that allocate little, so it does not need what a busy
// server wants:
// - two malloc arenas instead of up to eight per core (each arena keeps its own free memory
//   resident);
// - no up-front page cache block per SQLite connection (about 80 KiB each, filled at open);
//   the stores hold a few pages, which are then allocated as they are read.
void TuneMemory() {
  (void)mallopt(M_ARENA_MAX, 2);
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

constexpr char kUsage[] =
    "Usage: velmq7ia-service [--help | --version]\n"
    "Runs the Velmora Q7 Identity Agent Service in the foreground until SIGTERM or SIGINT.\n"
    "It takes no options; a service manager starts it. It keeps this machine's own accounts\n"
    "(data in /var/lib/velmq7ia, settings in /etc/velmq7ia, pipe in /run/velmq7ia), or with\n"
    "Q7_HOST_ROOT set, a simulated machine under that folder.\n";

// The exit status for a command line that is not a plain start, or nothing to run the agent.
std::optional<int> AnswerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("velmq7ia-service %.*s\n", static_cast<int>(q7::utils::kAgentVersion.size()),
                q7::utils::kAgentVersion.data());
    return 0;
  }
  std::fprintf(stderr, "velmq7ia-service: unexpected argument '%s'\n%s", argv[1], kUsage);
  return 2;
}

// Says plainly, before start-up moves standard error into the data folder, that there is no
// data folder to run on. The agent still starts (and idles), as a service manager expects.
void WarnWhenNotInstalled() {
  const auto folder = q7::utils::GetDataFolder();
  if (folder && q7::utils::IsFileExist(*folder)) return;
  const std::string where = folder ? folder->string() : std::string("(unknown)");
  std::fprintf(stderr,
               "velmq7ia-service: not installed: no data folder at %s; install and enrol the "
               "agent first (it idles until stopped)\n",
               where.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // The machine this process serves, chosen once before anything reads it; never destroyed
  // (the process ends through quick_exit).
  auto chosen = q7::platform::ChooseHost();
  if (!chosen) {
    std::fprintf(stderr, "velmq7ia-service: %s\n", fmt::format("{}", chosen.error()).c_str());
    return 1;
  }
  static const auto host = std::move(chosen->host);
  q7::platform::Host::SetDefault(host.get());
  // Before anything else exists: the process holds secrets, so it never leaves a core file, no
  // process of the same user may read its memory, and what it creates is its owner's only.
  if (auto st = q7::platform::ProtectProcess(); !st) {
    Q7_LOG(Log(), q7::logger::Level::kFatal, "{}", st.error());
    return 1;
  }
  if (const auto status = AnswerArguments(argc, argv)) return *status;
  WarnWhenNotInstalled();
  LOG_INFO(Log(), "host: {}", chosen->description);
  TuneMemory();
  const auto config = q7::service::LoadServiceConfig();
  // The service's production durations: back-off, waits, periods, grace.
  auto handle =
      q7::service::New(config.Name, config.DisplayName, config.Description, q7::service::Timings{});
  if (!handle) {
    Q7_LOG(Log(), q7::logger::Level::kFatal, "{}", handle.error());
    return 1;
  }
  if (auto st = (*handle)->Run(); !st) {
    LOG_ERROR(Log(), "{}", st.error());
  }
  // Stop has waited its grace period for the threads; anything still running (a dial that
  // has not timed out yet) must not hold the process, so static destructors are skipped.
  std::fflush(nullptr);
  std::quick_exit(0);
}
