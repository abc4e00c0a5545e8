#include "lib/handler/device_upgrade.h"

#include "lib/auto_update/auto_update.h"
#include "lib/handler/log.h"
#include "lib/protocol/protocol.h"

namespace q7::handler {

void DeviceUpgrade::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::DeviceUpgrade>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", msg.error());
    return;
  }
  if (auto st = auto_update::Update(msg->Major, msg->Minor, msg->Hotfix, msg->BuildNumber, msg->Url,
                                    msg->Checksum);
      !st) {
    LOG_ERROR(Log(), "Failed to update, {}", st.error());
  }
}

}  // namespace q7::handler
