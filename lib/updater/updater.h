// Versioned migrations of the agent's stored state: the data folder's files (ConfigUpdater),
// the random database (RandomDBUpdater) and the verifier database (VerifierdbUpdater). Each
// updater knows its target version, reads the version on disk and offers one named step per
// edge of a small graph of versions; Update runs the shortest chain of steps and records the
// new version only after the last one. Updaters keep no state between calls; Update runs at
// start-up on one thread before the stores are opened.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/updater/version_file.h"

namespace q7::crypto {
class Key2Manager;
}
namespace q7::utils {
class Settings;
}

namespace q7::updater {

struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

using StepFn = std::function<Status()>;

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  // "ConfigUpdater", "RandomDBUpdater" or "VerifierdbUpdater" (for the log).
  virtual std::string_view TypeName() const = 0;
  virtual int getToVersion() const = 0;
  virtual Result<int> getFromVersion() const = 0;
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  virtual Status SetVersion(int version) = 0;
  // The step "Updater_<from>_<to>", or nullptr when the updater has none of that name.
  virtual const StepFn* Step(std::string_view name) const = 0;
};

// Fixed failures of Update (compare with Is()).
const Error& ErrFindNoPath();        // "Updater find no path"
const Error& ErrNoEdgeFunction();    // "No corresponding edge function"
const Error& ErrUpdateEdgeFailed();  // "Update edge failed"

// Brings one state to its target version.
Status Update(IUpdater& updater);
// Runs the updater's step `name`.
Status invoke(IUpdater& updater, std::string_view name);

// The shortest chain of versions from `from` to `to` over unit-weight edges (breadth-first
// search); nullopt when there is none with at least two versions.
std::optional<std::vector<int>> ShortestPath(const std::vector<UpdaterEdge>& edges, int from,
                                             int to);

// The common part: a table of named steps.
class updaterBase : public IUpdater {
 public:
  const StepFn* Step(std::string_view name) const override;
  std::vector<UpdaterEdge> getEdges() const override;

 protected:
  void AddStep(int from, int to, StepFn fn);

 private:
  std::map<std::string, StepFn, std::less<>> steps_;
  std::vector<UpdaterEdge> edges_;
};

// The data folder's files, "config_version", target 6. A missing version file fails.
class ConfigUpdater : public updaterBase {
 public:
  // `key2` seals "private.key" in step 2→3; step 3→4 records the protection mode in
  // `settings`. Both outlive the updater.
  ConfigUpdater(const crypto::Key2Manager& key2, utils::Settings& settings);
  std::string_view TypeName() const override { return "ConfigUpdater"; }
  int getToVersion() const override { return 6; }
  Result<int> getFromVersion() const override;
  Status SetVersion(int version) override;

 private:
  const crypto::Key2Manager& key2_;
  utils::Settings& settings_;
};

// The random database, "randomdb_version", target 2; a missing file means version 1.
class RandomDBUpdater : public updaterBase {
 public:
  RandomDBUpdater();
  std::string_view TypeName() const override { return "RandomDBUpdater"; }
  int getToVersion() const override { return 2; }
  Result<int> getFromVersion() const override;
  Status SetVersion(int version) override;
};

// The verifier database, "verifierdb_version", target 2; a missing file means the target.
class VerifierdbUpdater : public updaterBase {
 public:
  VerifierdbUpdater();
  std::string_view TypeName() const override { return "VerifierdbUpdater"; }
  int getToVersion() const override { return 2; }
  Result<int> getFromVersion() const override;
  Status SetVersion(int version) override;
};

}  // namespace q7::updater
