// Bindings of the service core to components that live elsewhere: the pipe server's thread,
// the activity log's upgrade record and uploader, the user synchronisation and the message
// handlers of the route sets. Defaults() binds the real components; tests replace single
// entries. Hooks are copied into the objects that use them and only read afterwards.
//
// hooks.cpp is also the one place where components are bound to the process-wide objects
// (stores and their clean-up, accounts, keys, flags, conversation, login questions, answer
// channels, tenant key, settings, log-report state, service context): the environments below,
// the ones Defaults() gives the handlers, and the status view's record of the process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/wait_group.h"
#include "lib/ipc/pipe_env.h"
#include "lib/service/core_env.h"
#include "lib/websocket/route_map.h"

namespace q7::service {

using HandlerPtr = std::shared_ptr<websocket::MessageHandlerInterface>;
using HandlerFactory = std::function<HandlerPtr()>;

// One factory per handler of the route sets; an empty factory leaves its channels on `Dummy`
// (and, when `Dummy` itself is empty, unrouted).
struct RouteHandlers {
  HandlerFactory Dummy;
  // `withSync`: bound with the user synchronisation service (its "fullsync" runs a pass).
  std::function<HandlerPtr(bool withSync)> NotifyDevice;
  HandlerFactory DeviceStatus, DeviceMetaKey, Error, DeviceUpgrade, User, UserChange, GroupChange,
      Command, TenantPublicKey, TenantPasswordPolicy, UserResetPassword, UserRegenOTP,
      UserVerifyOTP;
};

struct Hooks {
  // Body of the IPC thread: serves the pipe until the context is cancelled.
  std::function<void(const Context& service)> ipcThread;
  // Records an agent upgrade among the activity events.
  std::function<void()> updateIfAgentUpgraded;
  // Body of the activity uploader of one connection; counts itself out of `wg`.
  std::function<void(WaitGroup& wg, const Context& conn)> runUploader;
  // A pass of the user synchronisation (local only, or asking the directory).
  std::function<void(bool localOnly)> syncUser;
  // Makes sure an administrator is enabled when the agent leaves.
  std::function<void()> doQuit;
  RouteHandlers handlers;

  // What this build binds.
  static Hooks Defaults();
};

// The pipe's handshake and handlers on the process-wide stores, accounts, flags and settings
// (what the pipe thread of Defaults() serves with).
ipc::PipeEnv ProcessPipeEnv();
// The service core on the process-wide stores, settings, conversation, flags and context.
CoreEnv ProcessCoreEnv();

}  // namespace q7::service
