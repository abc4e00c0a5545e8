// The agent's end of the service pipe: the IPC thread and its worker, which create (and after
// an accept failure re-create) the listener, and IpcServer, which accepts connections and
// serves each on a thread of its own: "auth" runs the SRP handshake and seals the connection,
// every other action goes through the route table with its preconditions.
//
// Ownership and threads: startIpcThread owns its worker (a jthread joined before it returns)
// and the current server. An IpcServer owns its listener, the handshake's pool of ephemerals
// made ahead (with its refill thread, stopped by Close) and its connection threads (jthreads):
// each serves one connection at a time, and one that has finished a connection waits for the
// next, so that a sign-in does not pay for a new thread; a few are kept waiting, more end
// and are joined at the next accept. Close stops accepting, waits for every connection to be
// closed by its client, and joins every connection thread; when the service stops, open
// connections are cut instead, so that the stop joins every thread within its grace period.
// Requests of one connection run in order on its thread; connections run side by side.
// Nothing is detached.
//
// Limits against clients that hold connections (IpcLimits, chosen for a person at a logon
// screen, who may take minutes over a one-time code or a new password, while a client that
// only holds connections is dropped well before it matters):
// - at most 255 connections at once (the pipe's instance limit). At the limit a newcomer
//   displaces the oldest connection that has not finished a handshake (it is cut); only when
//   every connection is signed in is the newcomer closed instead. Signed-in connections are
//   never displaced.
// - a connection that has not finished a handshake must deliver each frame within 5 minutes
//   of starting to wait for it; a signed-in connection may stay idle 30 minutes between
//   frames. Either is then ended like a client that left.
// - a connection thread that cannot be started, or memory that cannot be had for a
//   connection, closes that connection; the server goes on.
// - accept failing for want of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS,
//   ENOMEM) is transient: the oldest connection not signed in is displaced to make room, the
//   server waits briefly and accepts again; the listener and the pipe name stay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"
#include "lib/ipc/channel.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/ephemeral_pool.h"
#include "lib/ipc/pipe_env.h"
#include "platform/pipe.h"

namespace q7::service {

// The sealing a successful "auth" installs on its connection.
using Sealing = std::unique_ptr<ipc::EncryptedChannel>;
// Runs the "auth" exchange over a connection and gives its sealing.
using AuthFunc = std::function<Result<Sealing>(std::string_view data, ipc::ChannelPipe& channel)>;
// The same, drawing on the server's pool of ephemerals made ahead.
using PooledAuthFunc = std::function<Result<Sealing>(
    std::string_view data, ipc::ChannelPipe& channel, ipc::EphemeralPool& pool)>;

// See the top of this header.
struct IpcLimits {
  std::size_t maxConnections = 255;
  std::chrono::milliseconds handshakeRead = std::chrono::minutes(5);
  std::chrono::milliseconds signedInIdle = std::chrono::minutes(30);
  // The wait after an accept that found no descriptor, buffer or memory.
  std::chrono::milliseconds exhaustedPause = std::chrono::milliseconds(100);
};

// The route table for a device status: "set_connected" only when the device is "removed",
// "restricted", "device_uuid_duplicated" or "device_signature_changed", every action
// otherwise. Each table has its own GetRandomKeyHandler. The handlers work on `env`.
std::shared_ptr<ipc::Router> getIpcRouteMap(std::string_view device_status,
                                            const ipc::PipeEnv& env);

// The SRP handshake on `env`, drawing on the server's pool of ephemerals.
PooledAuthFunc SrpAuth(const ipc::PipeEnv& env);

// Sends {"success": false, "data": {"code", "reason"}}; failures are logged only.
void responseError(ipc::ChannelPipe& channel, int code, std::string_view reason);

class IpcServer {
 public:
  // Creates the listener on `pipe_name` (refused when another live listener owns it). A
  // PooledAuthFunc (SrpAuth in the agent) is given a pool of ephemerals of the server's own;
  // an AuthFunc runs without one. Refused without `auth`.
  static Result<std::unique_ptr<IpcServer>> newIpcServer(std::string_view pipe_name,
                                                         std::shared_ptr<ipc::Router> routes,
                                                         AuthFunc auth,
                                                         const IpcLimits& limits = {});
  static Result<std::unique_ptr<IpcServer>> newIpcServer(std::string_view pipe_name,
                                                         std::shared_ptr<ipc::Router> routes,
                                                         PooledAuthFunc auth,
                                                         const IpcLimits& limits = {});
  ~IpcServer();  // Close
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Accepts one connection and starts its thread (or, at the limits, displaces or closes as
  // described at the top). An accept that found no descriptor, buffer or memory waits
  // briefly and succeeds. The accept's error otherwise (after Close: the listener's "closed"
  // error).
  Status Handle();
  // Stops accepting and waits for every connection thread to end. Runs once; later calls
  // (from any thread) wait for the first to finish and return. With `cutOpen` (the service
  // stops) open connections are ended first, also when another Close is already waiting for
  // its clients: their clients read end of stream.
  Status Close(bool cutOpen = false);

  // The handshake's ephemerals made ahead; none when the server runs an AuthFunc.
  ipc::EphemeralPool* Ephemerals() { return pool_.get(); }

  // Connections being served (diagnostics, tests).
  std::size_t LiveConnections() const;
  // Connection threads not yet ended, serving or waiting for a connection (tests).
  std::size_t ConnectionThreads() const;

  // Connection threads kept waiting for the next connection.
  static constexpr std::size_t kIdleThreads = 4;

 private:
  struct ConnState;
  struct Connection;
  IpcServer(std::unique_ptr<platform::PipeListener> listener, std::shared_ptr<ipc::Router> routes,
            AuthFunc auth, std::unique_ptr<ipc::EphemeralPool> pool, const IpcLimits& limits);
  void run(Connection& c);
  void serve(Connection& c, platform::PipeConnection& conn);
  void handleRequest(ConnState& state, std::string& frame, ipc::ChannelPipe& channel);
  void reapFinished();
  // Hands an accepted connection to a thread, within the limits.
  void admit(std::unique_ptr<platform::PipeConnection> conn);
  // Cuts the oldest connection not signed in; false when there is none.
  bool displaceOldest() Q7_REQUIRES(conns_mu_);
  // Ends every open connection (the service stops); later accepted ones are ended at once.
  void cut();

  // Constant after construction.
  const std::unique_ptr<platform::PipeListener> listener_;
  const std::shared_ptr<ipc::Router> routeMap_;
  const AuthFunc auth_;
  const IpcLimits limits_;
  // Its refill thread is stopped and joined by Close.
  const std::unique_ptr<ipc::EphemeralPool> pool_;

  std::atomic<bool> stopped_{false};
  std::stop_source abort_;            // fired once by Close
  std::atomic<bool> cutting_{false};  // set by a Close that cuts open connections
  WaitGroup wg_;                      // the accept in progress plus the live connection threads
  std::mutex lock_;                   // serialises Close

  mutable Mutex conns_mu_;
  std::list<std::unique_ptr<Connection>> conns_ Q7_GUARDED_BY(conns_mu_);  // every thread
  std::vector<Connection*> idle_ Q7_GUARDED_BY(conns_mu_);                 // waiting threads
  bool closing_ Q7_GUARDED_BY(conns_mu_) = false;                          // waiting threads end
  std::uint64_t accepted_ Q7_GUARDED_BY(conns_mu_) = 0;  // connections accepted so far
  bool exhausted_ = false;  // only the accepting thread: the last accept found no room
};

struct IpcThreadOptions {
  std::string pipeName{ipc::kPipeName};
  AuthFunc auth;  // the SRP handshake on the thread's PipeEnv when empty
  IpcLimits limits;
};

// The body of the IPC thread: serves the pipe with handlers on `env` until `service` is
// cancelled, then closes the current server and waits for its worker. A listener that cannot
// be created ends serving for the rest of the run ("create ipc server failed: ...").
void startIpcThread(const Context& service, const ipc::PipeEnv& env,
                    const IpcThreadOptions& options = {});

}  // namespace q7::service
