/*
 * Runs the agent's server session as one loop: back off, dial, prepare, serve, start over.
 * startWebsocketThreads puts RunLoop on a thread and, once the service stops, closes the
 * connection to get the loop back. RunLoop opens a connection with ResetConnectionWithBackoff,
 * starts reporter, conversation and uploader on it, and lets getInitInfo obtain the master key,
 * verifier store and device status in that order. Route sets built from one table replace each
 * other as preparation advances, and each must be installed before the question whose answer it
 * handles is queued. The connection and the failure count have separate mutexes.
 */
#include "lib/service/conversation_helper.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "lib/base/bytes.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/master_key.h"
#include "lib/db/efs.h"
#include "lib/db/engine_error.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/protocol/protocol.h"
#include "lib/service/agent_state.h"
#include "lib/service/log.h"
#include "lib/service/reporter.h"
#include "lib/service/service.h"
#include "lib/updater/updater.h"
#include "lib/utils/config.h"
#include "lib/utils/device_status.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"
#include "platform/logon.h"

namespace q7::service {
namespace {

using namespace std::chrono_literals;
namespace proto = protocol;

// The outcome of one dial, shared by the dialling thread and the opener.
struct DialState {
  // Guards `finished` and `outcome` while the dial may still write them. The state is held through
  // a shared_ptr by both sides, so a dial that outlives a cancelled opener still has somewhere to
  // put its result.
  std::mutex m;
  // The `_any` variant is needed because its wait accepts a stop token, which lets a service stop
  // wake the opener in the middle of a dial.
  std::condition_variable_any cv;
  bool finished = false;
  // Means nothing until `finished` is true; the initial value is a success holding a null
  // connection.
  Result<std::shared_ptr<websocket::ConnectionInterface>> outcome{nullptr};
};

// Statuses under which RunLoop returns before dialling. "Reboot needed" is not among them, because
// that status still needs one connection to deliver its reports.
bool EndsLoop(std::string_view s) {
  return s == utils::kStatusRemoved || s == utils::kStatusDeviceSignatureChanged ||
         s == utils::kStatusDeviceUuidDuplicated;
}

// The route sets, one column each, in the order of RouteSet.
enum RouteSet {
  // The values index RouteRow::bound, and SetRouteForStatus relies on the preparation sets coming
  // before kSetStaged. Reordering them means reordering the table's columns and checking that
  // comparison.
  kSetDummy,
  kSetBeforeMetaKey,
  kSetBeforeDeviceStatus,
  kSetStaged,
  kSetApproved,
  kSetRestricted,
  kSetCount
};

// The handlers a route set can bind; NotifySync is NotifyDevice with the sync service.
enum class Bound {
  // Has to stay the first enumerator: its value is zero, so a row with too few columns gets Dummy
  // in the rest.
  Dummy,
  Notify,
  NotifySync,
  DeviceStatus,
  DeviceMetaKey,
  Error,
  DeviceUpgrade,
  User,
  UserChange,
  GroupChange,
  Command,
  TenantPublicKey,
  TenantPasswordPolicy,
  UserResetPassword,
  UserRegenOTP,
  UserVerifyOTP,
};

// One server channel with its handler kind per route set, indexed by RouteSet. A new set needs a
// column in every row, or the channel falls to Dummy there.
struct RouteRow {
  std::string_view channel;
  Bound bound[kSetCount];
};

// Which handler serves which server channel in which route set: the one table of this agent.
// Columns: dummy, before master key, before device status, "staged", "approved", "restricted".
constexpr RouteRow kRouteTable[] = {
    {proto::kChannelNotifyDevice,
     {Bound::Dummy, Bound::Notify, Bound::Notify, Bound::NotifySync, Bound::NotifySync,
      Bound::NotifySync}},
    {proto::kChannelDeviceStatus,
     {Bound::Dummy, Bound::Dummy, Bound::DeviceStatus, Bound::Dummy, Bound::Dummy, Bound::Dummy}},
    {proto::kChannelDeviceMetaKey,
     {Bound::Dummy, Bound::DeviceMetaKey, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy}},
    {proto::kChannelError,
     {Bound::Dummy, Bound::Error, Bound::Error, Bound::Error, Bound::Error, Bound::Error}},
    {proto::kChannelDeviceUpgrade,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::DeviceUpgrade, Bound::DeviceUpgrade,
      Bound::Dummy}},
    {proto::kChannelUser,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::User, Bound::Dummy}},
    {proto::kChannelUserChangedEvent,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::UserChange, Bound::Dummy}},
    {proto::kChannelGroupChangedEvent,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::GroupChange, Bound::Dummy}},
    {proto::kChannelCommand,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Command, Bound::Dummy}},
    {proto::kChannelTenantPublicKey,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::TenantPublicKey,
      Bound::Dummy}},
    {proto::kChannelTenantPasswordPolicy,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::TenantPasswordPolicy,
      Bound::Dummy}},
    {proto::kChannelUserResetPassword,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::UserResetPassword,
      Bound::Dummy}},
    {proto::kChannelUserRegenOTP,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::UserRegenOTP, Bound::Dummy}},
    {proto::kChannelUserVerifyOTP,
     {Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::Dummy, Bound::UserVerifyOTP, Bound::Dummy}},
};

// Joins two kinds of name: the three preparation sets have fixed names, the others are device
// status values. Callers that accept statuses only must filter the result, as SetRouteForStatus
// does.
std::optional<RouteSet> RouteSetNamed(std::string_view name) {
  if (name == "dummy") return kSetDummy;
  if (name == "beforeMetaKey") return kSetBeforeMetaKey;
  if (name == "beforeDeviceStatus") return kSetBeforeDeviceStatus;
  if (name == utils::kStatusStaged) return kSetStaged;
  if (name == utils::kStatusApproved) return kSetApproved;
  if (name == utils::kStatusRestricted) return kSetRestricted;
  return std::nullopt;
}

// A new handler of `b` from the injected factories; a handler this build (or test) does not
// supply falls back to Dummy, and without Dummy the channel stays unrouted.
HandlerPtr Make(Bound b, const RouteHandlers& h) {
  // Guards against an empty factory, since calling an empty std::function throws.
  auto from = [&](const HandlerFactory& f) -> HandlerPtr { return f ? f() : nullptr; };
  HandlerPtr made;
  switch (b) {
    // Left null on purpose, so that the shared fallback after the switch creates the Dummy
    // handler.
    case Bound::Dummy: break;
    case Bound::Notify: made = h.NotifyDevice ? h.NotifyDevice(false) : nullptr; break;
    case Bound::NotifySync: made = h.NotifyDevice ? h.NotifyDevice(true) : nullptr; break;
    case Bound::DeviceStatus: made = from(h.DeviceStatus); break;
    case Bound::DeviceMetaKey: made = from(h.DeviceMetaKey); break;
    case Bound::Error: made = from(h.Error); break;
    case Bound::DeviceUpgrade: made = from(h.DeviceUpgrade); break;
    case Bound::User: made = from(h.User); break;
    case Bound::UserChange: made = from(h.UserChange); break;
    case Bound::GroupChange: made = from(h.GroupChange); break;
    case Bound::Command: made = from(h.Command); break;
    case Bound::TenantPublicKey: made = from(h.TenantPublicKey); break;
    case Bound::TenantPasswordPolicy: made = from(h.TenantPasswordPolicy); break;
    case Bound::UserResetPassword: made = from(h.UserResetPassword); break;
    case Bound::UserRegenOTP: made = from(h.UserRegenOTP); break;
    case Bound::UserVerifyOTP: made = from(h.UserVerifyOTP); break;
  }
  if (!made) made = from(h.Dummy);
  return made;
}

// Picks one column of the table and makes new handlers for it, so two route maps share no handler
// object made here unless a factory hands out the same one. A channel whose handler comes back
// null is left out of the map.
websocket::MessageRoute BuildSet(RouteSet set, const RouteHandlers& h) {
  websocket::MessageRoute r = websocket::NewMessageRoute();
  for (const auto& row : kRouteTable) {
    if (auto handler = Make(row.bound[set], h))
      r.AddRoute(std::string(row.channel), std::move(handler));
  }
  return r;
}

Status WriteVerifierVersion() {
  updater::VerifierdbUpdater vu;
  return vu.SetVersion(2);
}

}  // namespace

// Gives 0, 1, 3, 7 and then 10 units for 0, 1, 2, 3 and 4 or more failures: at 4 the formula
// yields 15 and the cap cuts it to 10. Clamping the count first keeps the shift small however long
// the server is away, and turns a negative count into no delay.
std::chrono::milliseconds BackoffDelay(int failCount, std::chrono::milliseconds unit) {
  const long long n = std::clamp(failCount, 0, 4);
  const long long seconds = std::min((1LL << n) - 1, 10LL);
  return unit * seconds;
}

websocket::MessageRoute getDummyRouteMap(const RouteHandlers& h) { return BuildSet(kSetDummy, h); }

std::optional<websocket::MessageRoute> BuildRouteSet(std::string_view name,
                                                     const RouteHandlers& h) {
  auto set = RouteSetNamed(name);
  if (!set) return std::nullopt;
  return BuildSet(*set, h);
}

DialThreads::~DialThreads() {
  std::list<std::unique_ptr<Dial>> dials;
  {
    // Takes the list out under the mutex but joins after releasing it, so a dial that runs until
    // its timeout does not keep `mu_` locked.
    MutexLock lk(mu_);
    dials.swap(dials_);
  }
  dials.clear();  // joins
}

void DialThreads::Start(std::function<void()> dial) {
  MutexLock lk(mu_);
  // Erasing an entry joins its thread. Only entries that set `done` as their last step are erased,
  // so the join is brief even though `mu_` is held.
  dials_.remove_if([](const std::unique_ptr<Dial>& d) { return d->done.load(); });
  auto d = std::make_unique<Dial>();
  // Stays valid when the unique_ptr moves into the list, because the Dial itself stays on the
  // heap. `thread` is declared after `done` and so is joined before the flag it writes is
  // destroyed.
  Dial* self = d.get();
  d->thread = std::jthread([self, dial = std::move(dial)] {
    dial();
    self->done.store(true);
  });
  dials_.push_back(std::move(d));
}

ConversationHelper::ConversationHelper(Hooks hooks, Timings timings, CoreEnv env,
                                       DialThreads& dials)
    : hooks_(std::move(hooks)), timings_(timings), env_(std::move(env)), dials_(dials) {}
ConversationHelper::~ConversationHelper() = default;

// The count itself has no upper limit; BackoffDelay bounds the effect. It has its own mutex
// because `lock_` can be held for a whole dial, and reading the count should not wait for that.
void ConversationHelper::IncreaseBackoff() {
  MutexLock lk(failMu_);
  ++failCount_;
}
void ConversationHelper::ResetBackoff() {
  MutexLock lk(failMu_);
  failCount_ = 0;
}
int ConversationHelper::FailCount() const {
  MutexLock lk(failMu_);
  return failCount_;
}

void ConversationHelper::SetDummyRouteMap() {
  env_.conversation.SetRouteMap(BuildSet(kSetDummy, hooks_.handlers));
}
void ConversationHelper::SetRouteBeforeMetaKeyReady() {
  env_.conversation.SetRouteMap(BuildSet(kSetBeforeMetaKey, hooks_.handlers));
}
void ConversationHelper::SetRouteBeforeDeviceStatusReady() {
  env_.conversation.SetRouteMap(BuildSet(kSetBeforeDeviceStatus, hooks_.handlers));
}
// On false the installed routes stay as they were. For example "beforeMetaKey" does resolve to a
// set, but one below kSetStaged, so it is refused like an unknown name.
bool ConversationHelper::SetRouteForStatus(std::string_view status) {
  // Only a device status names a set here; the preparation sets are not statuses.
  auto set = RouteSetNamed(status);
  if (!set || *set < kSetStaged) return false;
  env_.conversation.SetRouteMap(BuildSet(*set, hooks_.handlers));
  return true;
}

// Waits while a connection is being opened, because the opener holds `lock_` throughout. At a
// stop, cancel the service context first: that ends the opener's wait and frees the lock. Before
// the first successful dial there is no connection and this does nothing.
void ConversationHelper::Close() {
  MutexLock lk(lock_);
  if (conn_) (void)conn_->Close();
}

// Declaring the destructor also suppresses the implicit move operations, so returning or passing
// on a ConnectionInfo copies it, and each copy wipes its own key text.
ConnectionInfo::~ConnectionInfo() { SecureZero(privateKey); }

// Stops at the first value that cannot be read and returns that error. The settings are read on
// every attempt, so a changed domain takes effect at the next dial.
Result<ConnectionInfo> collectConnectionInfo(utils::Settings& settings,
                                             const crypto::Key2Manager& keys) {
  ConnectionInfo info;
  auto tenant = settings.Get("tenant");
  if (!tenant) {
    LOG_ERROR(Log(), "GetConfig for tenant failed {}", tenant.error());
    return std::unexpected(tenant.error());
  }
  auto domain = settings.Get("domain");
  if (!domain) {
    LOG_ERROR(Log(), "GetConfig for domain failed {}", domain.error());
    return std::unexpected(domain.error());
  }
  auto key = keys.GetPrivateKey();
  if (!key) {
    LOG_ERROR(Log(), "GetPrivateKey failed {}", key.error());
    return std::unexpected(key.error());
  }
  info.tenant = *tenant;
  info.domain = *domain;
  info.privateKey = std::move(*key);
  // A moved-from string may still hold its characters, for instance when they were stored inside
  // the string object, so the source is wiped as well.
  SecureZero(*key);
  return info;
}

Status ConversationHelper::ResetConnectionWithBackoff(const Context& ctx) {
  const auto delay = BackoffDelay(FailCount(), timings_.backoffUnit);
  // The reported delay is computed with a one-second unit whatever backoffUnit is; with a unit of
  // 10ms and two failures the wait is 30ms, but the log and the state file say 3s.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(BackoffDelay(FailCount(), 1000ms));
  LOG_INFO(Log(), "sleep {}s", seconds.count());
  env_.state.Waiting(FailCount(), seconds);
  // A cancelled wait counts as success without a connection, so the caller must check its context
  // before using the conversation.
  if (!SleepFor(ctx.Token(), delay)) return {};

  auto info = collectConnectionInfo(env_.settings, env_.keys);
  if (!info) {
    LOG_ERROR(Log(), "collectConnectionInfo failed: {}", info.error());
    return std::unexpected(info.error());
  }
  LOG_INFO(Log(), "connect to server '{}'", info->domain);
  if (ctx.Cancelled()) return {};
  env_.state.Dialing(info->domain);

  // Held from here until the new connection is installed, so Close sees either the previous
  // connection or the finished new one. The wait below ends on cancellation, which limits how long
  // a stop can be held up here.
  MutexLock lk(lock_);
  auto state = std::make_shared<DialState>();
  {
    const std::string device = CurrentDeviceSignature().BiosUuid;
    websocket::DialOptions options;
    options.timeout = timings_.dialTimeout;
    // Everything is captured by value because this function may return on cancellation while the
    // dial is still running. The lambda is mutable so that it can wipe its own copy of the key.
    dials_.Start([state, device, options, tenant = info->tenant, domain = info->domain,
                  key = info->privateKey]() mutable {
      auto outcome = websocket::GetConnection(device, tenant, domain, key, options);
      SecureZero(key);
      {
        std::lock_guard sl(state->m);
        state->outcome = std::move(outcome);
        state->finished = true;
      }
      state->cv.notify_all();
    });
  }

  {
    std::unique_lock sl(state->m);
    std::stop_token token = ctx.Token();
    // False means the stop came before the dial finished. The dial is left to DialThreads, and its
    // result goes away with the last reference to `state`.
    if (!state->cv.wait(sl, token, [&] { return state->finished; })) return {};
  }
  // Read without the mutex: the dial thread writes the outcome once, before it sets `finished`,
  // and does not touch it afterwards.
  auto& outcome = state->outcome;
  if (!outcome) {
    LOG_WARN(Log(), "create connection failed: {}", outcome.error());
    return std::unexpected(outcome.error());
  }
  conn_ = *outcome;
  LOG_INFO(Log(), "connect to server '{}' success", info->domain);
  env_.conversation.Reset();
  env_.conversation.SetConn(conn_);
  return {};
}

// Only queues the question. The answer goes to the handler of the route set installed beforehand,
// and getInitInfo learns of it through kMasterKeyReady.
Status getMasterKey(websocket::conversation& conversation) {
  auto st = conversation.BufferResponse(proto::kChannelDeviceMetaKey, proto::GetDeviceMetaKey{});
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

Status updateDeviceStatus(websocket::conversation& conversation) {
  auto st = conversation.BufferResponse(proto::kChannelDeviceStatus, proto::GetDeviceStatus{});
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

// Needs the conversation already running on its own thread, since the questions are only queued
// here and the answers arrive there. Both waits are given the connection's context and a limit of
// initWait each.
Status ConversationHelper::getInitInfo(const Context& conn) {
  auto& flags = env_.flags;
  const auto wait = timings_.initWait;
  // Cleared first, so that the wait at the end is met by this connection's answer and not by a
  // flag left from an earlier one.
  flags.Unset({utils::kDeviceStatusReady});
  if (env_.master_key.IsEmpty()) {
    SetRouteBeforeMetaKeyReady();
    if (auto st = getMasterKey(env_.conversation); !st) return st;
    if (!flags.Wait(utils::kMasterKeyReady, true, &conn, wait)) {
      return std::unexpected(Error("master key is not ready in time"));
    }
  }
  // Comes after the master key because opening the store decrypts its key with it. Once the flag
  // is set, later connections skip this step.
  if (!flags.Get(utils::kVerifierStoreReady)) {
    if (auto st = initializeVerifierDb(env_); !st) return st;
    flags.Set({utils::kVerifierStoreReady});
    LOG_INFO(Log(), "Verifier db ready");
  }
  SetRouteBeforeDeviceStatusReady();
  if (auto st = updateDeviceStatus(env_.conversation); !st) return st;
  if (!flags.Wait(utils::kDeviceStatusReady, true, &conn, wait)) {
    return std::unexpected(Error("device status is not ready in time"));
  }
  return {};
}

// Logs in growing detail: the chain of causes when the error carries no system errno, one line for
// an errno other than 158, and for 158 the store file's certificates and the current user's
// hashes. Each lookup that fails is logged and nothing is returned, so callers go on with their
// original error.
void reportEFSInfo(const Error& err) {
  const std::optional<int> engine_errno = db::EngineSystemErrno(err);
  if (!engine_errno) {
    std::string chain = err.Message();
    for (const Error* e = err.Cause(); e != nullptr; e = e->Cause()) chain += " <- " + e->Message();
    LOG_INFO(Log(), "InitWithPath ({})", chain);
    return;
  }
  if (*engine_errno != 158) {
    LOG_INFO(Log(), "InitWithPath ({}, SystemErrno={})", err, std::strerror(*engine_errno));
    return;
  }
  auto path = db::GetVerifierDbPath();
  if (!path) {
    LOG_INFO(Log(), "GetVerifierDbPath {}", path.error());
    return;
  }
  auto certs = db::EnumCertInfo(*path);
  if (!certs) {
    LOG_INFO(Log(), "EnumCertInfo {} {}", certs.error(), std::strerror(158));
    return;
  }
  for (const auto& c : *certs) LOG_INFO(Log(), "EnumCertInfo {}", c);
  const std::string who = platform::CurrentThreadIdentity().name;
  if (who.empty()) {
    LOG_INFO(Log(), "Current user unknown: {}", "no account name");
    return;
  }
  std::string_view account = who;
  // Keeps the part after the first backslash and cuts it at the next one: `HOST\ann` gives `ann`,
  // and a name without a backslash is used whole.
  if (auto pos = account.find('\\'); pos != std::string_view::npos) {
    account = account.substr(pos + 1);
    account = account.substr(0, account.find('\\'));
  }
  auto hashes = db::LookupUserFileEncryptHash(account);
  if (!hashes) {
    LOG_INFO(Log(), "Current user: {} ({})", who, hashes.error());
  } else if (hashes->empty()) {
    LOG_INFO(Log(), "Current user: {} (no hash found)", who);
  } else {
    for (const auto& h : *hashes) LOG_INFO(Log(), "Current user: {} ({})", who, h);
  }
}

// Order matters: decrypt the store's key, let the updater work on the existing store, then open
// it. `rKey` owns the protector that `key` refers to, so it has to live until the function
// returns, including through `recover`.
Status initializeVerifierDb(const CoreEnv& env) {
  auto sealed = env.random.RandomKeyByMaster();
  if (!sealed) {
    LOG_ERROR(Log(), "Unable to get encRKey ({})", sealed.error());
    return std::unexpected(sealed.error());
  }
  auto rKey = env.master_key.MasterDecrypt(*sealed);
  SecureZero(*sealed);
  if (!rKey) {
    LOG_ERROR(Log(), "Unable to create r key protector ({})", rKey.error());
    return std::unexpected(rKey.error());
  }
  crypto::Protector& key = **rKey;

  // Deletes the store and creates an empty one, once. If any step of that fails, the caller gets
  // the failure that led here, not the later one. It captures by reference and so must not outlive
  // this call.
  auto recover = [&](const Error& failure) -> Status {
    LOG_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
    if (auto st = env.stores.CleanUpVDB(); !st) return std::unexpected(failure);
    if (auto st = env.verifier()->Init(key); !st) {
      LOG_ERROR(Log(), "Unable to init verifier db ({})", st.error());
      reportEFSInfo(failure);
      return std::unexpected(failure);
    }
    if (auto st = WriteVerifierVersion(); !st) {
      LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", st.error());
      return std::unexpected(failure);
    }
    LOG_INFO(Log(), "recover verifier db success");
    return {};
  };

  {
    updater::VerifierdbUpdater vu;
    if (auto st = updater::Update(vu); !st) {
      LOG_ERROR(Log(), "Update verifier db failed {}", st.error());
      return recover(st.error());
    }
  }
  std::optional<Error> last;
  int failed = 0;
  // `failed` counts the opens that failed before one succeeded. Two failures and then a success
  // leave it at 2; only three failures in a row make it 3, and then `last` is certain to hold an
  // error.
  for (; failed < 3; ++failed) {
    auto st = env.verifier()->Init(key);
    if (st) break;
    LOG_WARN(Log(), "Unable to init verifier db ({})", st.error());
    last = st.error();
  }
  if (failed == 3) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", *last);
    reportEFSInfo(*last);
    return recover(*last);
  }
  if (failed == 0) {
    if (auto st = WriteVerifierVersion(); !st) {
      LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", st.error());
      return recover(st.error());
    }
  } else {
    LOG_ERROR(Log(), "Reopen verifier db succeeded, retry={}", failed);
  }
  return {};
}

// RunLoop calls this before any conversation thread exists, so nothing would pick up queued
// messages; SendResponse pushes each report out itself. A failure of the first report does not
// keep the second from being tried.
Status ConversationHelper::rebootNeededDo() {
  SetDummyRouteMap();
  auto& conv = env_.conversation;
  Status last;
  if (auto st = reportSystemStatus(conv); !st) {
    LOG_ERROR(Log(), "reportSystemStatus failed {}", st.error());
  } else if (auto sent = conv.SendResponse(); !sent) {
    LOG_ERROR(Log(), "SendResponse for reportSystemStatus failed {}", sent.error());
  }
  if (auto st = reportSystemInfo(conv); !st) {
    LOG_ERROR(Log(), "reportSystemInfo failed {}", st.error());
    last = st;
  } else if (auto sent = conv.SendResponse(); !sent) {
    LOG_ERROR(Log(), "SendResponse for reportSystemInfo failed {}", sent.error());
    last = sent;
  }
  return last;
}

namespace {

// The conversation of one connection: runs it, then cancels the connection context.
void runConversation(WaitGroup& wg, const Context& conn, websocket::conversation& conversation) {
  LOG_INFO(Log(), "Conversation start");
  conversation.Run();
  // Run has returned, so the connection is over. Cancelling its context tells the reporter and the
  // uploader to finish; without it RunLoop would go on waiting for them in connWg.
  conn.Cancel();
  wg.Done();
  LOG_INFO(Log(), "Conversation stop");
}

}  // namespace

// Each pass handles one connection. A failed dial or preparation raises the back-off and starts
// another pass, and so does a connection that ends normally; a stop, a server refusal or a status
// without a working route set returns for good.
void ConversationHelper::RunLoop(const Context& service) {
  auto& flags = env_.flags;
  auto& conv = env_.conversation;
  auto& state = env_.state;
  while (!service.Cancelled()) {
    if (flags.Get(utils::kDisconnectedMock)) {
      state.SetSession(kSessionDisabled);
      LOG_INFO(Log(), "DisconnectedMock set, don't connect");
      (void)SleepFor(service.Token(), timings_.secondUnit);
      continue;
    }
    // Read before the dial, and the reboot check after the dial uses this same value. The status
    // is read again after preparation, because handlers may have changed it by then.
    const std::string S = utils::GetDeviceStatus();
    if (EndsLoop(S)) {
      LOG_INFO(Log(), "deviceStatus go into {}, break", S);
      state.SetSession(kSessionEnded);
      return;
    }
    auto opened = ResetConnectionWithBackoff(service);
    // Must come before `opened` is examined: a cancelled attempt returns success although no
    // connection was made.
    if (service.Cancelled()) return;
    if (!opened) {
      LOG_WARN(Log(), "create connection failed: {}", opened.error());
      // A refusal is final, unlike other dial errors. The device is marked removed, the quit hook
      // runs and the local stores are cleaned up; a step that fails is logged and does not bring
      // the loop back.
      if (Is(opened.error(), websocket::ErrServerRejected())) {
        state.Attempt(kAttemptRefused, opened.error().Message());
        if (auto st = utils::SetDeviceStatus(utils::kStatusRemoved); !st) {
          LOG_WARN(Log(), "set device status to removed failed: {}", st.error());
        }
        if (hooks_.doQuit) hooks_.doQuit();
        if (auto st = env_.stores.CleanUpRDBAndVDB(); !st) {
          LOG_WARN(Log(), "CleanUpRDBAndVDB failed: {}", st.error());
        }
        state.SetSession(kSessionEnded);
        return;
      }
      state.Attempt(kAttemptFailed, opened.error().Message());
      IncreaseBackoff();
      continue;
    }
    if (S == utils::kStatusRebootNeeded) {
      (void)rebootNeededDo();
      state.Attempt(kAttemptConnected);
      state.SetSession(kSessionEnded);
      return;
    }
    state.SetSession(kSessionPreparing);

    // The connection's work: reporter, conversation, uploader.
    WaitGroup connWg;
    const Context conn;  // independent of the service context
    // Declared after connWg and conn, so the threads are joined before the objects they refer to
    // are destroyed, on every way out of this pass.
    std::vector<std::jthread> work;
    // Counted before the threads start, so Wait cannot return while one of them has yet to run.
    // Each of the three must call Done exactly once, which is why a missing uploader hook does so
    // itself.
    connWg.Add(3);
    work.emplace_back([&] { runReporter(connWg, conn, timings_, env_); });
    work.emplace_back([&] { runConversation(connWg, conn, conv); });
    work.emplace_back([&] {
      if (hooks_.runUploader) hooks_.runUploader(connWg, conn);
      else connWg.Done();
    });

    if (auto st = getInitInfo(conn); !st) {
      const std::string now = utils::GetDeviceStatus();
      LOG_WARN(Log(), "getInitInfo failed: {}", st.error());
      // A device that has become restricted may not get through preparation, yet it still has a
      // route set, so the connection is kept. For other statuses it is closed and its threads are
      // awaited before the next dial.
      if (now != utils::kStatusRestricted) {
        state.Attempt(kAttemptFailed, "getInitInfo failed: " + st.error().Message());
        IncreaseBackoff();
        (void)conv.Close();
        connWg.Wait();
        continue;  // `work` joins here
      }
    }
    // Preparation counts as success, not the dial alone. When this connection later ends, the next
    // dial therefore follows with no delay.
    ResetBackoff();
    const std::string T = utils::GetDeviceStatus();
    if (!SetRouteForStatus(T)) {
      LOG_INFO(Log(), "deviceStatus go into {}, break", T);
      state.Attempt(kAttemptConnected);
      state.SetSession(kSessionEnded);
      // The connection serves on until it ends by itself (or the service stops).
      connWg.Wait();
      return;
    }
    if (T == utils::kStatusApproved && hooks_.syncUser) hooks_.syncUser(false);
    flags.Set({utils::kServerConnected});
    state.Attempt(kAttemptConnected);
    state.SetSession(kSessionConnected);
    connWg.Wait();
    (void)conv.Close();
    // Cleared only after all the connection's work has ended. The Refresh that follows brings the
    // change into the state file now instead of at the next tick.
    flags.Unset({utils::kServerConnected});
    state.Refresh();
  }
}

void startWebsocketThreads(WaitGroup& serviceWg, const Context& service, const Hooks& hooks,
                           const Timings& timings, const CoreEnv& env, DialThreads& dials) {
  LOG_INFO(Log(), "[websocketThreads] start");
  ConversationHelper helper(hooks, timings, env, dials);
  // Registered before the loop thread starts, so the channels exist by the time a connection can
  // deliver anything for them.
  for (auto ch : {proto::kChannelUserResetPassword, proto::kChannelUserRegenOTP,
                  proto::kChannelUserVerifyOTP, proto::kChannelTenantPasswordPolicy}) {
    env.channels.AddChannel(std::string(ch));
  }
  WaitGroup loopWg;
  loopWg.Add();
  std::jthread loop([&] {
    helper.RunLoop(service);
    loopWg.Done();
  });
  std::mutex m;
  std::condition_variable_any cv;
  {
    std::unique_lock lk(m);
    std::stop_token token = service.Token();
    // The predicate is never true, so only the service's stop token ends this wait.
    cv.wait(lk, token, [] { return false; });
  }
  // The loop may be blocked in a dial or in a running conversation. The stop token ends the first;
  // closing the connection and the conversation ends the second, so loopWg can reach zero.
  helper.Close();
  (void)env.conversation.Close();
  loopWg.Wait();
  LOG_INFO(Log(), "[websocketThreads] stopped");
  serviceWg.Done();
}

}  // namespace q7::service
