#include "lib/websocket/route_map.h"

namespace q7::websocket {

void MessageRoute::AddRoute(std::string channel, std::shared_ptr<MessageHandlerInterface> handler) {
  routes_[std::move(channel)] = std::move(handler);
}

std::pair<std::shared_ptr<MessageHandlerInterface>, bool> MessageRoute::Route(
    std::string_view channel) const {
  const auto it = routes_.find(channel);
  if (it == routes_.end() || !it->second) return {nullptr, false};
  return {it->second, true};
}

MessageRoute NewMessageRoute() { return MessageRoute(); }

}  // namespace q7::websocket
