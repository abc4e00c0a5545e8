#include "lib/updater/updater.h"

#include <deque>
#include <system_error>

#include "lib/base/bytes.h"
#include "lib/crypto/key2.h"
#include "lib/db/base_db.h"
#include "lib/db/efs.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/logger/logger.h"
#include "lib/utils/config.h"
#include "lib/utils/data_folder.h"

namespace q7::updater {

namespace {

namespace fs = std::filesystem;

logger::Logger& Log() { return logger::Component<"lib_updater">(); }

std::string StepName(int from, int to) { return fmt::format("Updater_{}_{}", from, to); }

// The version file `name` in the data folder; a missing file gives `missing` when set.
Result<int> ReadVersion(std::string_view name, std::optional<int> missing) {
  auto path = utils::GetDataFolder(name);
  if (!path) return path.error();
  if (missing && !utils::IsFileExist(*path)) return *missing;
  return getVersionFromFile(*path);
}

Status WriteVersion(std::string_view name, int version) {
  auto path = utils::GetDataFolder(name);
  if (!path) return path.error();
  return setVersionToFile(*path, version);
}

}  // namespace

const Error& ErrFindNoPath() {
  static const Error err("Updater find no path");
  return err;
}

const Error& ErrNoEdgeFunction() {
  static const Error err("No corresponding edge function");
  return err;
}

const Error& ErrUpdateEdgeFailed() {
  static const Error err("Update edge failed");
  return err;
}

std::optional<std::vector<int>> ShortestPath(const std::vector<UpdaterEdge>& edges, int from,
                                             int to) {
  std::map<int, std::vector<int>> next;
  for (const auto& e : edges) {
    next[e.from].push_back(e.to);
    next.try_emplace(e.to);
  }
  if (!next.contains(from) || !next.contains(to) || from == to) return std::nullopt;
  std::map<int, int> parent{{from, from}};
  std::deque<int> queue{from};
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    if (v == to) break;
    for (int w : next[v]) {
      if (parent.try_emplace(w, v).second) queue.push_back(w);
    }
  }
  if (!parent.contains(to)) return std::nullopt;
  std::vector<int> path{to};
  for (int v = to; v != from;) {
    v = parent[v];
    path.insert(path.begin(), v);
  }
  return path;
}

Status invoke(IUpdater& updater, std::string_view name) {
  const StepFn* step = updater.Step(name);
  if (step == nullptr) {
    LOG_ERROR(Log(), "Cannot find function of {}", name);
    return ErrNoEdgeFunction();
  }
  return (*step)();
}

Status Update(IUpdater& updater) {
  LOG_INFO(Log(), "Start to update {}", updater.TypeName());
  const int to = updater.getToVersion();
  auto from = updater.getFromVersion();
  if (!from) return from.error();
  if (*from == to) {
    LOG_INFO(Log(), "Already Up-to-date");
    return {};
  }
  auto path = ShortestPath(updater.getEdges(), *from, to);
  if (!path || path->size() < 2) {
    LOG_ERROR(Log(), "Failed to find update path from {} to {}", *from, to);
    return ErrFindNoPath();
  }
  for (std::size_t i = 0; i + 1 < path->size(); ++i) {
    const std::string name = StepName((*path)[i], (*path)[i + 1]);
    if (updater.Step(name) == nullptr) {
      LOG_ERROR(Log(), "Cannot find function of {}", name);
      return ErrNoEdgeFunction();
    }
    if (auto st = invoke(updater, name); !st) {
      LOG_ERROR(Log(), "{} failed, {}", name, st.error());
      return ErrUpdateEdgeFailed();
    }
  }
  if (auto st = updater.SetVersion(to); !st) return st;
  LOG_INFO(Log(), "Update {} success from {} to {}", updater.TypeName(), *from, to);
  return {};
}

const StepFn* updaterBase::Step(std::string_view name) const {
  auto it = steps_.find(name);
  return it == steps_.end() ? nullptr : &it->second;
}

std::vector<UpdaterEdge> updaterBase::getEdges() const { return edges_; }

void updaterBase::AddStep(int from, int to, StepFn fn) {
  const std::string name = StepName(from, to);
  edges_.push_back({from, to});
  steps_.emplace(name, [name, fn = std::move(fn)]() -> Status {
    LOG_INFO(Log(), "Do {}", name);
    return fn();
  });
}

// ---- ConfigUpdater ----

namespace {

// "key2" becomes "k2", and the plain private key is sealed under key2. A run that stopped
// after either part is finished, never repeated: a second seal would make the key unreadable.
Status ConfigStep2To3(const crypto::Key2Manager& key2) {
  auto old_key = utils::GetDataFolder("key2");
  auto new_key = utils::GetDataFolder("k2");
  auto private_key = utils::GetDataFolder("private.key");
  if (!old_key) return old_key.error();
  if (!new_key) return new_key.error();
  if (!private_key) return private_key.error();
  std::error_code ec;
  if (utils::IsFileExist(*old_key) || !utils::IsFileExist(*new_key)) {
    fs::rename(*old_key, *new_key, ec);
    if (ec) return Errorf("rename {} {}: {}", old_key->string(), new_key->string(), ec.message());
  }
  auto opened = key2.GetPrivateKey();
  if (opened) {
    SecureZero(*opened);
    return {};  // already sealed by an earlier run
  }
  auto text = utils::ReadFileToBytes(*private_key);
  if (!text) return text.error();
  Status st = key2.SetPrivateKey(*text);
  SecureZero(*text);
  return st;
}

Status ConfigStep3To4(utils::Settings& settings) {
  auto data = utils::GetDataFolder("data");
  if (!data) return data.error();
  auto encrypted = db::IsEncrypted(*data);
  if (!encrypted) return encrypted.error();
  return settings.Set(db::kFileProtectionKey,
                      *encrypted ? db::kProtectionSystem : db::kProtectionAgent);
}

Status ConfigStep4To5() {
  auto path = utils::GetDataFolder("device_signature");
  if (!path) return path.error();
  auto sig = device_uuid::LoadFromFile(*path);
  if (!sig) return sig.error();
  if (sig->Version == 0) sig->Version = 1;
  return device_uuid::SaveToFile(*path, *sig);
}

Status ConfigStep5To6() {
  auto folder = utils::GetDataFolder();
  if (!folder) {
    LOG_ERROR(Log(), "GetDataFolder failed ({})", folder.error());
    return folder.error();
  }
  if (auto st = utils::SetFilePermForCredProvider(*folder, 0755); !st) {
    LOG_ERROR(Log(), "Failed to change data folder to proper permission: {}", st.error());
    return st;
  }
  crypto::Key2Info info;
  info.Version = 1;
  const fs::path k2 = *folder / "k2";
  if (utils::IsFileExist(k2)) {
    auto raw = utils::ReadFileToBytes(k2);
    if (!raw) {
      LOG_ERROR(Log(), "read {} failed ({})", k2.string(), raw.error());
      return raw.error();
    }
    if (!raw->empty() && raw->front() == '{' && crypto::Key2Info::FromJson(*raw)) {
      return {};  // already the JSON record: an earlier run got this far
    }
    info.Body.assign(raw->begin(), raw->end());
    SecureZero(*raw);
  }
  if (auto st = info.SaveToFile(k2); !st) {
    LOG_ERROR(Log(), "key2 info SaveToFile ({})", st.error());
    return st;
  }
  return {};
}

}  // namespace

ConfigUpdater::ConfigUpdater(const crypto::Key2Manager& key2, utils::Settings& settings)
    : key2_(key2), settings_(settings) {
  AddStep(1, 2, [] { return Status{}; });
  AddStep(2, 3, [this] { return ConfigStep2To3(key2_); });
  AddStep(3, 4, [this] { return ConfigStep3To4(settings_); });
  AddStep(4, 5, ConfigStep4To5);
  AddStep(5, 6, ConfigStep5To6);
}

Result<int> ConfigUpdater::getFromVersion() const {
  return ReadVersion("config_version", std::nullopt);
}
Status ConfigUpdater::SetVersion(int version) { return WriteVersion("config_version", version); }

// ---- RandomDBUpdater ----

RandomDBUpdater::RandomDBUpdater() {
  AddStep(1, 2, []() -> Status {
    auto path = utils::GetDataFolder("random.db");
    if (!path) return path.error();
    auto handle = db::Database::Open(path->string());
    if (!handle) return handle.error();
    const std::string index =
        "CREATE INDEX IF NOT EXISTS user_name_idx ON user(username, fullname);";
    // A run that committed but stopped before the version was recorded left the version-2
    // table (status as an integer): rebuilding it again would reset every status, so only
    // the index is made sure of.
    std::string status_type;
    Status probed =
        (*handle)->Query("SELECT type FROM pragma_table_info('user') WHERE name = 'status'", {},
                         [&](db::Stmt& s) -> Status {
                           status_type = AsciiLower(s.ColumnText(0));
                           return {};
                         });
    if (!probed) {
      (*handle)->Close();
      return probed;
    }
    if (status_type == "integer") {
      Status st = (*handle)->Exec(index);
      (*handle)->Close();
      return st;
    }
    auto base = db::NewBaseDb(*handle);
    // The rename takes the old index along to "user_old" and the drop removes it, so the index
    // is made again once the old table is gone.
    const std::string sqls[] = {
        "ALTER TABLE user RENAME TO user_old;",
        db::RandomUserTableSql("user"),
        index,
        "INSERT INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, status, "
        "last_login) SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, 0, "
        "last_login FROM user_old;",
        "DROP TABLE IF EXISTS user_old;",
        index,
    };
    Status st = base->ExecSqls(sqls);
    (*handle)->Close();
    return st;
  });
}

Result<int> RandomDBUpdater::getFromVersion() const { return ReadVersion("randomdb_version", 1); }
Status RandomDBUpdater::SetVersion(int version) {
  return WriteVersion("randomdb_version", version);
}

// ---- VerifierdbUpdater ----

VerifierdbUpdater::VerifierdbUpdater() {
  AddStep(1, 2, [] { return Status{}; });
}

Result<int> VerifierdbUpdater::getFromVersion() const {
  return ReadVersion("verifierdb_version", getToVersion());
}
Status VerifierdbUpdater::SetVersion(int version) {
  return WriteVersion("verifierdb_version", version);
}

}  // namespace q7::updater
