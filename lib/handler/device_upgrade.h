// The handler of the server channel "deviceUpgrade": decodes the upgrade record and hands its six
// fields to the self-update. Holds no state; runs on the conversation's dispatch thread, where a
// download blocks the next message until it ends or stalls out.
#pragma once

#include <string_view>

#include "lib/websocket/route_map.h"

namespace q7::handler {

class DeviceUpgrade : public websocket::MessageHandlerInterface {
 public:
  // An undecodable record is logged ("Fail to parse device upgrade: ...") and dropped; a
  // failed update is logged ("Failed to update, ...").
  void Handle(std::string_view data) override;
};

}  // namespace q7::handler
