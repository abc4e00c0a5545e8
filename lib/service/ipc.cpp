#include "lib/service/ipc.h"

#include <condition_variable>
#include <new>
#include <optional>
#include <system_error>

#include "lib/activity/activity.h"
#include "lib/db/random_db.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/srp_handshake.h"
#include "lib/service/log.h"
#include "lib/utils/device_status.h"
#include "platform/linux/notify.h"

namespace q7::service {
namespace {

constexpr std::string_view kActionAuth = "auth";
constexpr std::string_view kActionVerifyOtp = "user_verify_otp";
// Room after a request's data for in-place JSON parsing by its handler.
constexpr std::size_t kDataPadding = 64;

}  // namespace

std::shared_ptr<ipc::Router> getIpcRouteMap(std::string_view device_status,
                                            const ipc::PipeEnv& env) {
  namespace h = ipc::handler;
  std::shared_ptr<ipc::Router> router = ipc::NewRouter();
  router->AddRoute("set_connected", {false, false, std::make_shared<h::SetConnectedHandler>(env)});
  if (device_status == utils::kStatusRemoved || device_status == utils::kStatusRestricted ||
      device_status == utils::kStatusDeviceUuidDuplicated ||
      device_status == utils::kStatusDeviceSignatureChanged) {
    return router;
  }
  router->AddRoute(
      "get_random_key",
      {true, false,
       std::make_shared<h::GetRandomKeyHandler>(
           [&random = env.random] { return random.RandomKeyByMaster(); }, env.master_key)});
  router->AddRoute("check_websocket_connected",
                   {false, false, std::make_shared<h::CheckWebsocketConnectedHandler>(env)});
  router->AddRoute("check_master_key",
                   {false, false, std::make_shared<h::CheckMasterKeyHandler>(env)});
  router->AddRoute("check_login", {false, false, std::make_shared<h::CheckLoginHandler>(env)});
  router->AddRoute(
      "add_activity",
      {false, false,
       std::make_shared<h::AddActivityHandler>([&activity = env.activity](auto&&... record) {
         activity.AddToCache(std::forward<decltype(record)>(record)...);
       })});
  router->AddRoute("get_tenant_public_key",
                   {false, false, std::make_shared<h::GetTenantPublicKey>(env)});
  router->AddRoute("reset_user_password",
                   {false, false, std::make_shared<h::UserResetPassword>(env)});
  router->AddRoute("user_regen_otp", {false, false, std::make_shared<h::UserRegenOTP>(env)});
  router->AddRoute("user_verify_otp", {false, false, std::make_shared<h::UserVerifyOTP>(env)});
  router->AddRoute("user_get_password_pending_info",
                   {false, false, std::make_shared<h::UserGetPasswordPendingInfo>(env)});
  router->AddRoute("user_activate", {false, true, std::make_shared<h::UserActivate>(env)});
  router->AddRoute("tenant_password_policy",
                   {false, false, std::make_shared<h::TenantPasswordPolicy>(env)});
  return router;
}

PooledAuthFunc SrpAuth(const ipc::PipeEnv& env) {
  return [env](std::string_view data, ipc::ChannelPipe& channel, ipc::EphemeralPool& pool) {
    return ipc::SrpHandshake(data, channel, env, &pool);
  };
}

void responseError(ipc::ChannelPipe& channel, int code, std::string_view reason) {
  auto encoded = ipc::EncodeResponse(ipc::ErrorResponse(code, reason));
  if (!encoded) {
    LOG_ERROR(Log(), "Encode response failed ({})", encoded.error());
    return;
  }
  if (auto st = channel.Write(*encoded); !st)
    LOG_ERROR(Log(), "Send response failed ({})", st.error());
}

// One connection thread and the connection it serves.
struct IpcServer::Connection {
  std::condition_variable wake;                    // with conns_mu_: a connection, or closing_
  std::unique_ptr<platform::PipeConnection> conn;  // guarded by conns_mu_; none while waiting
  // Of the connection being served; guarded by conns_mu_.
  std::uint64_t order = 0;  // when it was accepted (accepted_ at the time)
  bool signedIn = false;    // it finished a handshake
  bool displaced = false;   // cut to make room; no longer counted
  bool finished = false;    // guarded by conns_mu_: the thread is done
  std::jthread thread;      // last member: joined first when the entry is destroyed
};

// The two flags of one connection and its entry; only its thread touches the flags.
struct IpcServer::ConnState {
  Connection& entry;
  bool authenticated = false;
  bool otpVerified = false;
};

IpcServer::IpcServer(std::unique_ptr<platform::PipeListener> listener,
                     std::shared_ptr<ipc::Router> routes, AuthFunc auth,
                     std::unique_ptr<ipc::EphemeralPool> pool, const IpcLimits& limits)
    : listener_(std::move(listener)),
      routeMap_(std::move(routes)),
      auth_(std::move(auth)),
      limits_(limits),
      pool_(std::move(pool)) {}

Result<std::unique_ptr<IpcServer>> IpcServer::newIpcServer(std::string_view pipe_name,
                                                           std::shared_ptr<ipc::Router> routes,
                                                           AuthFunc auth, const IpcLimits& limits) {
  if (!auth) return Error("ipc server without a handshake");
  auto listener = ipc::Listen(pipe_name);
  if (!listener) return listener.error();
  return std::unique_ptr<IpcServer>(
      new IpcServer(std::move(*listener), std::move(routes), std::move(auth), nullptr, limits));
}

Result<std::unique_ptr<IpcServer>> IpcServer::newIpcServer(std::string_view pipe_name,
                                                           std::shared_ptr<ipc::Router> routes,
                                                           PooledAuthFunc auth,
                                                           const IpcLimits& limits) {
  if (!auth) return Error("ipc server without a handshake");
  auto listener = ipc::Listen(pipe_name);
  if (!listener) return listener.error();
  // Made once the listener is ours: a refused server starts no refill thread.
  auto pool = std::make_unique<ipc::EphemeralPool>();
  ipc::EphemeralPool* p = pool.get();
  AuthFunc bound = [auth = std::move(auth), p](std::string_view data, ipc::ChannelPipe& channel) {
    return auth(data, channel, *p);
  };
  return std::unique_ptr<IpcServer>(new IpcServer(std::move(*listener), std::move(routes),
                                                  std::move(bound), std::move(pool), limits));
}

IpcServer::~IpcServer() { (void)Close(); }

Status IpcServer::Handle() {
  wg_.Add();
  auto conn = listener_->Accept(abort_.get_token());
  if (!conn) {
    wg_.Done();
    if (abort_.stop_requested()) {
      LOG_INFO(Log(), "ipc need to stop, stop handle");
      return conn.error();
    }
    if (conn.error().Is(platform::ErrPipeExhausted())) {
      // A client waits that cannot be taken yet: make room by cutting the oldest connection
      // that is not signed in, give the system a moment, and accept again.
      bool displaced;
      {
        MutexLock lock(conns_mu_);
        displaced = displaceOldest();
      }
      if (!exhausted_) {
        LOG_WARN(Log(), "accept failed ({}), {}; waiting", conn.error(),
                 displaced ? "cut the oldest connection not signed in"
                           : "every connection is signed in");
        exhausted_ = true;
      }
      (void)SleepFor(abort_.get_token(), limits_.exhaustedPause);
      return {};
    }
    LOG_ERROR(Log(), "accept failed ({})", conn.error());
    return conn.error();
  }
  if (exhausted_) {
    LOG_INFO(Log(), "accepting again");
    exhausted_ = false;
  }
  reapFinished();
  // The connection is counted before the accept is counted out, so Close never sees zero
  // between the two.
  wg_.Add();
  wg_.Done();
  admit(std::move(*conn));
  return {};
}

void IpcServer::admit(std::unique_ptr<platform::PipeConnection> conn) {
  MutexLock lock(conns_mu_);
  // Accepted just as a cutting Close began: ended like the others (its thread reads end of
  // stream at once).
  if (cutting_.load()) (void)conn->Close();
  std::size_t live = 0;
  for (const auto& c : conns_) live += c->conn && !c->displaced ? 1 : 0;
  if (live >= limits_.maxConnections && !displaceOldest()) {
    LOG_WARN(Log(), "too many connections ({}), all signed in: connection refused", live);
    conn.reset();  // closes it
    wg_.Done();
    return;
  }
  const std::uint64_t order = accepted_++;
  if (!idle_.empty()) {
    Connection* c = idle_.back();
    idle_.pop_back();
    c->conn = std::move(conn);
    c->order = order;
    c->wake.notify_one();
    return;
  }
  // A thread of its own; without one (no memory, no thread left) the connection is closed
  // and the server goes on.
  try {
    conns_.push_back(std::make_unique<Connection>());
  } catch (const std::bad_alloc&) {
    LOG_ERROR(Log(), "memory error");
    conn.reset();
    wg_.Done();
    return;
  }
  Connection* c = conns_.back().get();
  c->conn = std::move(conn);
  c->order = order;
  try {
    c->thread = std::jthread([this, c] { run(*c); });
  } catch (const std::system_error& e) {
    LOG_ERROR(Log(), "start connection thread failed ({}): connection closed", e.what());
    conns_.pop_back();  // closes the connection; the entry has no thread
    wg_.Done();
  }
}

bool IpcServer::displaceOldest() {
  Connection* oldest = nullptr;
  for (const auto& c : conns_) {
    if (!c->conn || c->signedIn || c->displaced) continue;
    if (oldest == nullptr || c->order < oldest->order) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  oldest->displaced = true;
  (void)oldest->conn->Close();  // its thread reads end of stream and lets it go
  LOG_DEBUG(Log(), "connection displaced by a newer one");
  return true;
}

// The body of a connection thread: serves the connections handed to it one after another,
// waiting in between, until Close ends it or enough threads are waiting already.
void IpcServer::run(Connection& c) {
  MutexLock lock(conns_mu_);
  for (;;) {
    lock.Wait(c.wake, [&]() Q7_REQUIRES(conns_mu_) { return c.conn != nullptr || closing_; });
    if (!c.conn) break;
    platform::PipeConnection& conn = *c.conn;
    lock.unlock();
    serve(c, conn);
    lock.lock();
    c.conn.reset();
    c.signedIn = c.displaced = false;
    wg_.Done();
    if (closing_ || idle_.size() >= kIdleThreads) break;
    idle_.push_back(&c);
  }
  c.finished = true;
}

void IpcServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    MutexLock lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.splice(done.end(), conns_, it++);
      } else {
        ++it;
      }
    }
  }
  // Destroying an entry joins its (already finished) thread.
}

std::size_t IpcServer::LiveConnections() const {
  MutexLock lock(conns_mu_);
  std::size_t n = 0;
  for (const auto& c : conns_) n += c->conn ? 1 : 0;
  return n;
}

std::size_t IpcServer::ConnectionThreads() const {
  MutexLock lock(conns_mu_);
  std::size_t n = 0;
  for (const auto& c : conns_) n += c->finished ? 0 : 1;
  return n;
}

void IpcServer::cut() {
  // Wakes each connection thread from its read; a request in progress finishes first.
  MutexLock conns(conns_mu_);
  cutting_.store(true);
  for (auto& c : conns_) {
    if (c->conn) (void)c->conn->Close();
  }
}

Status IpcServer::Close(bool cutOpen) {
  // Before taking lock_: a Close already waiting for its clients (the worker's, after an
  // accept failure) ends with them.
  if (cutOpen) cut();
  std::lock_guard lock(lock_);
  if (stopped_) return {};
  stopped_ = true;
  abort_.request_stop();
  // A handshake still running then makes its own ephemeral.
  if (pool_) pool_->Stop();
  Status closed = listener_->Close();
  if (!closed) LOG_WARN(Log(), "ipc close failed {}", closed.error());
  wg_.Wait();  // every connection has ended; no accept is in progress
  std::list<std::unique_ptr<Connection>> all;
  {
    MutexLock conns(conns_mu_);
    closing_ = true;
    idle_.clear();
    all.swap(conns_);
    for (auto& c : all) c->wake.notify_one();
  }
  all.clear();  // joins every connection thread
  return closed;
}

void IpcServer::serve(Connection& c, platform::PipeConnection& conn) {
  {
    // A sign-in is the whole connection (the handshake, then "get_random_key"): the pool is
    // refilled after it, not beside it.
    const ipc::EphemeralPool::Busy signing_in(pool_.get());
    auto framer = ipc::NewStringIpc(conn, ipc::kFrameDelimiter);
    if (!framer) {
      LOG_ERROR(Log(), "memory error");
    } else {
      ipc::ChannelPipe channel(std::move(framer));
      channel.SetReadLimit(limits_.handshakeRead);
      ConnState state{c};
      for (;;) {
        auto frame = channel.Read();
        if (!frame) {
          if (frame.error().Is(platform::ErrPipeTimeout())) {
            LOG_INFO(Log(), "channel closed: {} waiting for a request",
                     state.authenticated ? "idle too long" : "too slow");
          } else {
            LOG_ERROR(Log(), "channel closed unexpectedly ({})", frame.error());
          }
          break;
        }
        if (!*frame) {
          LOG_DEBUG(Log(), "channel closed by client");
          break;
        }
        handleRequest(state, **frame, channel);
        SecureZero(**frame);
        SecureZeroStack();  // what the request's secrets left in returned frames
      }
    }
  }
  (void)conn.Close();
}

void IpcServer::handleRequest(ConnState& state, std::string& frame, ipc::ChannelPipe& channel) {
  auto req = ipc::ParseRequest(frame);
  if (!req) {
    // The frame itself is not logged: an unreadable request may still carry a secret.
    LOG_ERROR(Log(), "Fail to parse request ({}, {} bytes)", req.error(), frame.size());
    responseError(channel, ipc::kCodeBadRequest, ipc::kReasonInvalidRequest);
    return;
  }
  // The handler's copy of "data", with room for in-place parsing; both copies are wiped.
  std::string data;
  data.reserve(req->data.size() + kDataPadding);
  data.assign(req->data);
  SecureZero(req->data);

  if (req->action == kActionAuth) {
    auto sealing = auth_(data, channel);
    SecureZero(data);
    if (!sealing) {
      LOG_WARN(Log(), "SRP failed");
      return;
    }
    channel.SetCipher(std::move(*sealing));
    channel.SetReadLimit(limits_.signedInIdle);
    state.authenticated = true;
    MutexLock lock(conns_mu_);
    state.entry.signedIn = true;
    return;
  }

  const ipc::Config* route = routeMap_->Route(req->action);
  if (route == nullptr) {
    SecureZero(data);
    LOG_ERROR(Log(), "Request of unknown action ({})", req->action);
    responseError(channel, ipc::kCodeBadRequest, ipc::kReasonInvalidRequest);
    return;
  }

  ipc::Response reply;
  bool called = false;
  if (route->NeedAuthenticated && !state.authenticated) {
    reply = ipc::ErrorResponse(ipc::kCodeAuthRequired, ipc::kReasonAuthRequired);
  } else if (route->NeedOtpVerified && !state.otpVerified) {
    reply = ipc::ErrorResponse(ipc::kCodeBadRequest, ipc::kReasonOtpNotVerified);
  } else {
    reply = route->Handler->Handle(data);
    called = true;
    if (req->action == kActionVerifyOtp) {
      if (auto ok = ipc::handler::VerifyOtpSucceeded(reply)) {
        state.otpVerified = *ok;
      } else {
        LOG_ERROR(Log(), "casting activating user response failed");
      }
    }
  }
  SecureZero(data);

  std::optional<std::string_view> failed;
  auto encoded = ipc::EncodeResponse(reply);
  if (!encoded) {
    LOG_ERROR(Log(), "Encode response failed ({})", encoded.error());
    failed = ipc::kReasonEncodeFailed;
  } else {
    if (auto st = channel.Write(*encoded); !st) {
      LOG_ERROR(Log(), "Send response failed ({})", st.error());
      failed = ipc::kReasonWriteFailed;
    }
    SecureZero(*encoded);
  }
  if (called) route->Handler->AfterHandle(reply);
  SecureZero(reply.data);  // may hold a key handed to the client
  if (failed) responseError(channel, ipc::kCodeInternal, *failed);
}

void startIpcThread(const Context& service, const ipc::PipeEnv& env,
                    const IpcThreadOptions& options) {
  LOG_INFO(Log(), "[ipcThread] start");
  std::mutex mu;
  std::shared_ptr<IpcServer> current;  // guarded by mu

  std::jthread worker([&] {
    for (;;) {
      std::shared_ptr<IpcServer> server;
      {
        std::lock_guard lock(mu);
        // Tested under the same mutex the IPC thread closes under: a server is never made
        // after that close.
        if (service.Cancelled()) return;
        auto routes = getIpcRouteMap(utils::GetDeviceStatus(), env);
        auto made = options.auth ? IpcServer::newIpcServer(options.pipeName, std::move(routes),
                                                           options.auth, options.limits)
                                 : IpcServer::newIpcServer(options.pipeName, std::move(routes),
                                                           SrpAuth(env), options.limits);
        if (!made) {
          LOG_ERROR(Log(), "create ipc server failed: {}", made.error());
          return;
        }
        server = std::move(*made);
        current = server;
      }
      platform::linux_host::NotifyReady();  // the pipe answers: the service manager may count us
                                            // started
      while (server->Handle()) {
      }
      (void)server->Close();
    }
  });

  while (SleepFor(service.Token(), std::chrono::hours(1))) {
  }
  {
    std::lock_guard lock(mu);
    // The service stops: a client that keeps its connection open must not hold the stop.
    if (current) (void)current->Close(/*cutOpen=*/true);
  }
  worker.join();
  LOG_INFO(Log(), "[ipcThread] stopped");
}

}  // namespace q7::service
