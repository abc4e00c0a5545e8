// For end-to-end tests: opens the agent's two credential stores of the host root named by
// Q7_HOST_ROOT the way the agent does (key2 of the machine opens the sealed master key read from
// standard input, the master key opens the r key, the r key opens the verifier store) and prints
// one JSON object: {"verifier": {id: row}, "random": {id: row}} or {"error": "..."}. The SRP
// salt and verifier are printed only as a SHA-256 digest of "salt:verifier", so a test can
// compare them without holding them. Run it only while the agent is not running. A process of
// its own because the stores, keys and settings it opens are process-wide.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config.h"
#include "platform/simulated_host.h"
#include "platform/start_host.h"

namespace {

using json = nlohmann::ordered_json;

int Fail(std::string_view step, const q7::Error& e) {
  std::cout << json{{"error", std::string(step) + ": " + e.Message()}}.dump() << "\n";
  return 1;
}

}  // namespace

int main() {
  static q7::platform::SimulatedHost host(q7::platform::HostRootFromEnvironment());
  q7::platform::Host::SetDefault(&host);
  std::string sealed_master;
  std::getline(std::cin, sealed_master);
  if (auto st = q7::crypto::Init(); !st) return Fail("key2", st.error());
  if (auto st = q7::crypto::DecryptMasterKey(sealed_master); !st)
    return Fail("master key", st.error());
  q7::SecureZero(sealed_master);

  q7::db::randomDb random;
  if (auto st = random.Init(); !st) return Fail("random store", st.error());
  auto sealed_r = random.RandomKeyByMaster();
  if (!sealed_r) return Fail("sealed r key", sealed_r.error());
  auto r_key = q7::crypto::MasterDecrypt(*sealed_r);
  if (!r_key) return Fail("r key", r_key.error());
  q7::db::verifierDb verifier(q7::utils::ProcessSettings());
  if (auto st = verifier.Init(**r_key); !st) return Fail("verifier store", st.error());

  std::vector<q7::db::RandomDbUserCtx> random_rows;
  if (auto st = random.ListUsers(random_rows); !st) return Fail("random rows", st.error());
  std::vector<q7::user::context::UserCtx> verifier_rows;
  if (auto st = verifier.ListUsers(verifier_rows); !st) return Fail("verifier rows", st.error());

  json out{{"verifier", json::object()}, {"random", json::object()}};
  for (const auto& u : verifier_rows) {
    const std::string srp = u.SrpSalt + ":" + u.SrpVerifier;
    auto digest = q7::Sha256(q7::AsBytes(srp));
    out["verifier"][u.UserID] = {
        {"username", u.Username},     {"displayName", u.DisplayName},
        {"hashType", u.HashType},     {"hashMeta", u.HashMeta},
        {"userStatus", u.UserStatus}, {"privilege", u.Privilege},
        {"version", u.Version},       {"srp", digest ? q7::HexEncode(*digest) : std::string()}};
  }
  for (const auto& r : random_rows) {
    out["random"][r.UserID] = {{"username", r.Username},
                               {"displayName", r.FullName},
                               {"hashType", r.HashType},
                               {"hashMeta", r.HashMeta},
                               {"status", static_cast<std::int64_t>(r.Status)},
                               {"pwDirty", r.PwDirty}};
  }
  std::cout << out.dump() << "\n";
  return 0;
}
