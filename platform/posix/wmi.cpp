// The WMI stand-in: a small WQL subset answered from the machine's facts (or fixtures), each
// query on a thread of its own with a caller-side deadline. The query runner owns every query
// thread and joins it: finished threads at the next query, the rest at exit.
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "platform/facts.h"
#include "platform/host.h"
#include "platform/posix/facts_internal.h"

using json = nlohmann::json;

namespace q7::platform {
namespace {

// Lower-cases the name and drops the local-machine prefix, so "\\.\ROOT\CIMV2" becomes
// "root\cimv2", the form the instance functions compare against.
std::string NormalizeNamespace(std::string_view ns) {
  std::string n = AsciiLower(ns);
  if (n.starts_with("\\\\.\\")) n.erase(0, 4);
  return n;
}

const std::string& VolumeEncryptionNs() {
  static const std::string ns = NormalizeNamespace(kWmiVolumeEncryptionNamespace);
  return ns;
}

// The cast to unsigned makes a negative code print as its eight hex digits, such as [0x80041017];
// the Error itself keeps the signed value.
Error WmiError(std::string_view what, int code) {
  return Error(
      fmt::format("Exception occurred. ({}) [0x{:08X}]", what, static_cast<unsigned>(code)), code);
}

struct Query {
  std::string cls;
  std::string where_prop;
  std::string where_value;
  bool has_where = false;
};

Result<Query> ParseWql(std::string_view wql) {
  // The property list has to be present but is not captured, so rows come back with all their
  // properties. At most one condition is accepted: an equality with a single-quoted literal that
  // contains no quote itself. Being static, the pattern is compiled once.
  static const std::regex re(
      R"(^\s*SELECT\s+.+?\s+FROM\s+(\w+)\s*(?:WHERE\s+(\w+)\s*=\s*'([^']*)')?\s*$)",
      std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(wql.begin(), wql.end(), m, re)) {
    return WmiError("Invalid query", static_cast<int>(0x80041017U));
  }
  Query q;
  q.cls = m[1].str();
  // Kept apart from the value, because WHERE Name = '' is a real filter with an empty literal, not
  // a missing one.
  if (m[2].matched) {
    q.has_where = true;
    q.where_prop = m[2].str();
    q.where_value = m[3].str();
  }
  return q;
}

// Strings come out without JSON quotes, null becomes an empty string, and other values keep their
// JSON spelling: 42 gives "42" and true gives "true".
std::string ScalarText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Instances from <dir>/wmi/<Class>.json; nullopt when there is no such fixture.
Result<std::optional<std::vector<WmiObject>>> FixtureRows(const std::filesystem::path& dir,
                                                          const std::string& cls) {
  auto fx = posix::ReadFixture(dir, "wmi/" + cls + ".json");
  if (!fx) return fx.error();
  if (!*fx) return std::optional<std::vector<WmiObject>>{};
  std::vector<WmiObject> rows;
  // The JSON library reports bad syntax by throwing; catching it here turns that into an Error
  // that names the fixture.
  try {
    for (const auto& obj : json::parse(**fx)) {
      WmiObject row;
      for (const auto& [k, v] : obj.items()) row[k] = ScalarText(v);
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return Errorf("fixture 'wmi/{}.json' is malformed: {}", cls, e.what());
  }
  return std::optional<std::vector<WmiObject>>(std::move(rows));
}

// The classes of the default namespace that have answers, by lower-cased name.
const std::map<std::string, std::string>& DefaultNamespaceClasses() {
  // The mapped value supplies the fixture's file name, so its letter case matters on a
  // case-sensitive file system.
  static const std::map<std::string, std::string> classes = {
      {"win32_computersystemproduct", "Win32_ComputerSystemProduct"},
      {"win32_diskdrive", "Win32_DiskDrive"},
      {"win32_operatingsystem", "Win32_OperatingSystem"}};
  return classes;
}

std::vector<WmiObject> RealComputerSystemProduct() {
  auto dmi = [](const char* f) {
    return posix::ReadSmallFile(std::string("/sys/class/dmi/id/") + f).value_or("");
  };
  std::string uuid = dmi("product_uuid");
  // A textual UUID has 36 characters: 32 hex digits and four hyphens. Linux normally lets only
  // root read product_uuid, so an ordinary user takes this branch too.
  if (uuid.size() != 36) {
    // No firmware UUID published: the machine identity stands in for it.
    std::string id = posix::ReadSmallFile("/etc/machine-id").value_or("");
    // Guards the substr calls below, which need all 32 digits. Without a usable identity the query
    // succeeds with no rows rather than failing.
    if (id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return {};
    }
    // Groups the digits 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef.
    uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
           id.substr(16, 4) + "-" + id.substr(20);
  }
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return {WmiObject{{"Caption", "Computer System Product"},
                    {"Description", "Computer System Product"},
                    {"IdentifyingNumber", dmi("product_serial")},
                    {"Name", dmi("product_name")},
                    {"SKUNumber", dmi("product_sku")},
                    {"Vendor", dmi("sys_vendor")},
                    {"Version", dmi("product_version")},
                    {"UUID", uuid}}};
}

std::vector<WmiObject> RealDiskDrives() {
  std::vector<WmiObject> rows;
  for (const auto& d : posix::RealDisks()) {
    // Caption falls back to the system's disk name when the model is unknown, while Model stays
    // empty. Disk number 0 gets the DeviceID \\.\PHYSICALDRIVE0.
    rows.push_back(WmiObject{{"Caption", d.model.empty() ? d.sys_name : d.model},
                             {"DeviceID", fmt::format("\\\\.\\PHYSICALDRIVE{}", d.number)},
                             {"Model", d.model},
                             {"Partitions", std::to_string(d.partitions)},
                             {"Size", std::to_string(d.size)},
                             {"SerialNumber", d.serial}});
  }
  return rows;
}

Result<std::vector<WmiObject>> RealOperatingSystem() {
  utsname u{};
  uname(&u);
  auto ticks = TickCount64();
  if (!ticks) return ticks.error();
  // Boot time is the present minus the uptime, with milliseconds cut to whole seconds: 90500 ticks
  // put it 90 seconds back.
  const std::time_t boot = std::time(nullptr) - static_cast<std::time_t>(*ticks / 1000);
  std::tm tm{};
  gmtime_r(&boot, &tm);
  char when[32];
  // The fixed +000 offset is right only because gmtime_r produced UTC. The text is 25 characters,
  // which fits the buffer with its terminator.
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S.000000+000", &tm);
  return std::vector<WmiObject>{
      WmiObject{{"Caption", posix::OsReleaseValue("PRETTY_NAME").value_or(u.sysname)},
                {"Version", u.release},
                {"LastBootUpTime", when},
                {"SystemDrive", "C:"}}};
}

Mutex g_override_mu;
std::map<std::string, WmiProvider> g_overrides Q7_GUARDED_BY(g_override_mu);  // keyed lower-case

// Owns every query thread. A finished thread is joined at the next query; the rest are asked
// to stop and joined by StopAndJoinAll (test seams, process exit).
class QueryRunner {
 public:
  static QueryRunner& Get() {
    static QueryRunner runner;
    return runner;
  }
  ~QueryRunner() { StopAndJoinAll(); }

  // Runs the provider on a new thread and waits up to `timeout` for its result. The slot is shared
  // by both sides, so a worker that finishes after the caller has given up still has somewhere to
  // store its answer.
  Result<std::vector<WmiObject>> Run(WmiProvider provider, std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<Slot>();
    std::stop_source stop;
    {
      MutexLock lk(mu_);
      ReapLocked();
      auto& w = workers_.emplace_back();
      w.slot = slot;
      w.thread = std::jthread([slot, provider = std::move(provider)](std::stop_token st) {
        // Called before the slot is locked: with the lock held, a caller whose deadline passed
        // could not take the mutex back and return.
        auto r = provider(st);
        MutexLock l(slot->mu);
        slot->result.emplace(std::move(r));
        slot->cv.notify_all();
      });
      // Copied while mu_ is held, because once it is released another query may reap this worker
      // and leave `w` dangling. The copy shares the stop state and stays valid.
      stop = w.thread.get_stop_source();
    }
    MutexLock l(slot->mu);
    if (!l.WaitFor(slot->cv, timeout,
                   [&]() Q7_REQUIRES(slot->mu) { return slot->result.has_value(); })) {
      // Only a request: a provider that ignores its token, as WmiQuery's default one does, runs to
      // its end and is reaped later.
      stop.request_stop();  // the answer will be dropped
      return ErrDeadlineExceeded();
    }
    // Moving out the contents leaves the optional engaged, so ReapLocked still sees this worker as
    // finished.
    return std::move(*slot->result);
  }

  // Takes the list over under the lock and joins outside it, so a slow provider does not hold up
  // new calls to Run.
  void StopAndJoinAll() {
    std::list<Worker> all;
    {
      MutexLock lk(mu_);
      all.swap(workers_);
    }
    // All are asked before the first join, so they wind down side by side instead of one after
    // another.
    for (auto& w : all) w.thread.request_stop();
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  struct Slot {
    Mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<WmiObject>>> result Q7_GUARDED_BY(mu);
  };
  struct Worker {
    std::shared_ptr<Slot> slot;
    std::jthread thread;
  };

  // Joins and removes workers whose result is stored. Storing it is nearly the last thing a thread
  // does, so these joins are short and a query still running is skipped, not waited for.
  void ReapLocked() Q7_REQUIRES(mu_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      bool done;
      {
        // The inner scope releases this lock before the erase below, which may destroy the slot
        // together with its mutex.
        MutexLock l(it->slot->mu);
        done = it->slot->result.has_value();
      }
      if (done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Mutex mu_;
  std::list<Worker> workers_ Q7_GUARDED_BY(mu_);
};

}  // namespace

// Expects `ns` already normalised, since it is compared exactly; the class name is lower-cased
// here. The encryption namespace exists only while the root file system is encrypted.
Result<std::vector<WmiObject>> posix::MachineWmiInstances(std::string_view cls_name,
                                                          std::string_view ns) {
  const std::string cls = AsciiLower(cls_name);
  if (ns == VolumeEncryptionNs()) {
    if (!posix::RootIsEncrypted()) return WmiError("Invalid namespace", kErrorWmiInvalidNamespace);
    if (cls != "win32_encryptablevolume") return WmiError("Invalid class", kErrorWmiInvalidClass);
    return std::vector<WmiObject>{WmiObject{{"DriveLetter", "C:"}, {"ProtectionStatus", "1"}}};
  }
  if (ns != "root\\cimv2") return WmiError("Invalid namespace", kErrorWmiInvalidNamespace);
  if (!DefaultNamespaceClasses().contains(cls))
    return WmiError("Invalid class", kErrorWmiInvalidClass);
  if (cls == "win32_computersystemproduct") return RealComputerSystemProduct();
  if (cls == "win32_diskdrive") return RealDiskDrives();
  // What remains is win32_operatingsystem. A class added to DefaultNamespaceClasses needs its own
  // branch above, or it would be answered with this row.
  return RealOperatingSystem();
}

Result<std::optional<std::vector<WmiObject>>> posix::FixtureWmiInstances(
    const std::filesystem::path& dir, std::string_view cls_name, std::string_view ns) {
  const std::string cls = AsciiLower(cls_name);
  if (ns == VolumeEncryptionNs()) {
    // The fixture's presence also means the namespace exists.
    auto fx = FixtureRows(dir, "Win32_EncryptableVolume");
    // A read error or an absent fixture goes back unchanged, before the class is checked, so
    // without the fixture even an unknown class yields nullopt.
    if (!fx || !*fx) return fx;
    if (cls != "win32_encryptablevolume") return WmiError("Invalid class", kErrorWmiInvalidClass);
    return fx;
  }
  // An unknown namespace or class gives nullopt, meaning no fixture answer, where
  // MachineWmiInstances reports an error.
  if (ns != "root\\cimv2") return std::optional<std::vector<WmiObject>>{};
  auto it = DefaultNamespaceClasses().find(cls);
  if (it == DefaultNamespaceClasses().end()) return std::optional<std::vector<WmiObject>>{};
  return FixtureRows(dir, it->second);
}

const Error& ErrDeadlineExceeded() {
  static const Error err("deadline exceeded");
  return err;
}

Result<std::vector<WmiObject>> WmiQuery(std::string_view wql, std::string_view ns,
                                        std::chrono::milliseconds timeout) {
  auto q = ParseWql(wql);
  if (!q) return q.error();
  WmiProvider provider;
  {
    // The provider is copied out under the lock and runs after its release. Overrides are matched
    // by class alone, whatever the namespace.
    MutexLock lk(g_override_mu);
    if (auto it = g_overrides.find(AsciiLower(q->cls)); it != g_overrides.end())
      provider = it->second;
  }
  // The class and namespace are captured as strings of their own, because the thread may outlive
  // the text behind `wql` and `ns`.
  if (!provider) {
    // A query that times out finishes in the background: the host it reads must outlive it
    // (the process's host does; a test's provider is joined by ScopedWmiProvider).
    provider = [&facts = Host::Default().facts(), cls = q->cls,
                n = NormalizeNamespace(ns)](std::stop_token) { return facts.WmiInstances(cls, n); };
  }
  auto rows = QueryRunner::Get().Run(std::move(provider), timeout);
  if (!rows || !q->has_where) return rows;
  std::vector<WmiObject> kept;
  // Values compare without regard to letter case, so 'c:' matches "C:"; a row lacking the property
  // is dropped.
  for (auto& row : *rows) {
    auto it = row.find(q->where_prop);
    if (it != row.end() && AsciiLower(it->second) == AsciiLower(q->where_value))
      kept.push_back(std::move(row));
  }
  return kept;
}

ScopedWmiProvider::ScopedWmiProvider(std::string cls, WmiProvider provider)
    : cls_(AsciiLower(cls)) {
  MutexLock lk(g_override_mu);
  g_overrides[cls_] = std::move(provider);
}

ScopedWmiProvider::~ScopedWmiProvider() {
  {
    MutexLock lk(g_override_mu);
    g_overrides.erase(cls_);
  }
  // Erasing first keeps later queries from picking the provider up. This then joins the runner's
  // threads for all classes, with the override lock already released.
  QueryRunner::Get().StopAndJoinAll();
}

}  // namespace q7::platform
