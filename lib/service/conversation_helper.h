// The server-session supervisor: keeps the agent connected to the directory's server for the
// life of the service. It dials with an exponential back-off, prepares each connection (master
// key, verifier store, device status), installs the route set of the device status, runs the
// per-connection work (conversation, status reporter, activity uploader) until the connection
// ends, and reacts to a refusal (403) and to the statuses that end the agent's work.
//
// Threads: startWebsocketThreads is the body of the server-session thread; it owns the
// connection loop's thread and joins it. Each dial runs on a thread of its own, owned by the
// service's DialThreads, which reaps finished dials, so a stop never waits for a dial in
// progress. `lock_` serialises opening a connection with Close.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"
#include "lib/service/core_env.h"
#include "lib/service/hooks.h"
#include "lib/service/timings.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/route_map.h"

namespace q7::service {

// The delay before an attempt after `failCount` consecutive failures: min(2^n - 1, 10) units.
std::chrono::milliseconds BackoffDelay(int failCount, std::chrono::milliseconds unit);

// The route sets: which handler serves each server channel before the master key arrives,
// before the device status is known, and for each working device status. One table in
// conversation_helper.cpp decides them all; the handlers come from `h` (Hooks::handlers), the
// seam through which tests bind handlers of their own. Each call makes new handler objects.
//
// The base route set: every server channel bound to `Dummy`.
websocket::MessageRoute getDummyRouteMap(const RouteHandlers& h);
// The route set of `name`: "dummy", "beforeMetaKey", "beforeDeviceStatus", "staged",
// "approved" or "restricted"; nullopt for any other name.
std::optional<websocket::MessageRoute> BuildRouteSet(std::string_view name, const RouteHandlers& h);

// The dial threads of one service: each kept until it has ended, so that a stop never waits
// for a dial and no thread is ever detached. Finished ones are joined when the next dial
// starts, the rest when the owner is destroyed. Safe from any thread.
class DialThreads {
 public:
  DialThreads() = default;
  ~DialThreads();  // joins every dial still running
  DialThreads(const DialThreads&) = delete;
  DialThreads& operator=(const DialThreads&) = delete;

  // Runs `dial` on a thread of its own, after joining the dials that have ended.
  void Start(std::function<void()> dial);

 private:
  struct Dial {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  Mutex mu_;
  std::list<std::unique_ptr<Dial>> dials_ Q7_GUARDED_BY(mu_);
};

class ConversationHelper {
 public:
  // `dials` owns the dial threads and outlives the helper.
  ConversationHelper(Hooks hooks, Timings timings, CoreEnv env, DialThreads& dials);
  ~ConversationHelper();
  ConversationHelper(const ConversationHelper&) = delete;
  ConversationHelper& operator=(const ConversationHelper&) = delete;

  // Waits the back-off delay, then opens a connection and prepares the conversation for it.
  // Returns success without connecting when `ctx` is cancelled first.
  Status ResetConnectionWithBackoff(const Context& ctx);
  // Closes the current connection if there is one.
  void Close();
  void IncreaseBackoff();
  void ResetBackoff();
  int FailCount() const;

  void SetDummyRouteMap();
  void SetRouteBeforeMetaKeyReady();
  void SetRouteBeforeDeviceStatusReady();
  // Installs the set of "staged", "approved" or "restricted" and returns true; false otherwise.
  bool SetRouteForStatus(std::string_view status);

  // Prepares a new connection: master key, verifier store, device status.
  Status getInitInfo(const Context& conn);
  // The work while "reboot_needed": both reports pushed out directly.
  Status rebootNeededDo();

  // The connection loop, until the service context is cancelled or the loop ends for good.
  void RunLoop(const Context& service);

  const Hooks& GetHooks() const { return hooks_; }

 private:
  const Hooks hooks_;
  const Timings timings_;
  const CoreEnv env_;
  DialThreads& dials_;
  Mutex lock_;  // held while a connection is opened and while it is closed
  std::shared_ptr<websocket::ConnectionInterface> conn_ Q7_GUARDED_BY(lock_);
  mutable Mutex failMu_;
  int failCount_ Q7_GUARDED_BY(failMu_) = 0;
};

// The body of the server-session thread: counts itself out of `serviceWg` when it ends.
void startWebsocketThreads(WaitGroup& serviceWg, const Context& service, const Hooks& hooks,
                           const Timings& timings, const CoreEnv& env, DialThreads& dials);

// Settings and the device key for a connection.
struct ConnectionInfo {
  std::string tenant, domain, privateKey;
  ~ConnectionInfo();  // wipes the private key text
};
Result<ConnectionInfo> collectConnectionInfo(utils::Settings& settings,
                                             const crypto::Key2Manager& keys);

// Queues the master key and device status questions.
Status getMasterKey(websocket::conversation& conversation);
Status updateDeviceStatus(websocket::conversation& conversation);

// Opens the verifier store with the r key sealed in the random-key store; rebuilds it once
// when it cannot be opened.
Status initializeVerifierDb(const CoreEnv& env);
// Diagnostic lines after a failed open of the verifier store.
void reportEFSInfo(const Error& err);

}  // namespace q7::service
