// The route sets the session supervisor installs: which handler serves each server channel
// before the master key arrives, before the device status is known, and for each working
// device status. Every set starts from Dummy on every known channel. Pure builders: each call
// makes new handler objects; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/handler/handler.h"
#include "lib/websocket/route_map.h"

namespace q7::handler {

// Every server channel bound to Dummy.
websocket::MessageRoute DummyRoutes();
// NotifyDevice without a sync service, DeviceMetaKey and Error.
websocket::MessageRoute RoutesBeforeMetaKey();
// NotifyDevice without a sync service, DeviceStatus and Error.
websocket::MessageRoute RoutesBeforeDeviceStatus();
// The set for "staged", "approved" or "restricted"; nothing for any other status. `sync`
// serves NotifyDevice's "fullsync" and GroupChange.
std::optional<websocket::MessageRoute> RoutesForStatus(std::string_view status,
                                                       std::shared_ptr<ISyncService> sync);

}  // namespace q7::handler
