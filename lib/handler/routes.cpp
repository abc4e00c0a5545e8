/*
 * Builds the tables that map channels to handlers: one that takes the meta key, one that takes the
 * device status, and one chosen by that status. Each starts from DummyRoutes, which gives the
 * listed channels a common placeholder, and Bind then puts real handlers over some of them. The
 * placeholders have to go in first, as the real handlers are meant to replace them.
 */
#include "lib/handler/routes.h"

#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/user.h"
#include "lib/protocol/protocol.h"

namespace q7::handler {

namespace {

using websocket::MessageRoute;

// A channel left out here gets no placeholder, so a table that does not bind it has no route for
// it.
constexpr std::string_view kChannels[] = {
    protocol::kChannelNotifyDevice,       protocol::kChannelDeviceStatus,
    protocol::kChannelDeviceMetaKey,      protocol::kChannelError,
    protocol::kChannelDeviceUpgrade,      protocol::kChannelUser,
    protocol::kChannelUserChangedEvent,   protocol::kChannelGroupChangedEvent,
    protocol::kChannelCommand,            protocol::kChannelTenantPublicKey,
    protocol::kChannelTenantPasswordPolicy, protocol::kChannelUserResetPassword,
    protocol::kChannelUserRegenOTP,       protocol::kChannelUserVerifyOTP,
};

template <class T, class... Args>
void Bind(MessageRoute& r, std::string_view channel, Args&&... args) {
  r.AddRoute(std::string(channel), std::make_shared<T>(std::forward<Args>(args)...));
}

}  // namespace

MessageRoute DummyRoutes() {
  MessageRoute r = websocket::NewMessageRoute();
  auto dummy = std::make_shared<Dummy>();
  for (auto channel : kChannels) r.AddRoute(std::string(channel), dummy);
  return r;
}

MessageRoute RoutesBeforeMetaKey() {
  MessageRoute r = DummyRoutes();
  Bind<NotifyDevice>(r, protocol::kChannelNotifyDevice);
  Bind<DeviceMetaKey>(r, protocol::kChannelDeviceMetaKey);
  Bind<Error>(r, protocol::kChannelError);
  return r;
}

MessageRoute RoutesBeforeDeviceStatus() {
  MessageRoute r = DummyRoutes();
  Bind<NotifyDevice>(r, protocol::kChannelNotifyDevice);
  Bind<DeviceStatus>(r, protocol::kChannelDeviceStatus);
  Bind<Error>(r, protocol::kChannelError);
  return r;
}

std::optional<MessageRoute> RoutesForStatus(std::string_view status,
                                            std::shared_ptr<ISyncService> sync) {
  const bool staged = status == "staged", approved = status == "approved";
  // The comparison is exact, so 'Approved' or an empty status yields nullopt and not a table of
  // placeholders.
  if (!staged && !approved && status != "restricted") return std::nullopt;
  MessageRoute r = DummyRoutes();
  // In an approved table this handler and GroupChange hold the same sync service, and so share the
  // state it keeps between passes.
  Bind<NotifyDevice>(r, protocol::kChannelNotifyDevice, sync);
  Bind<Error>(r, protocol::kChannelError);
  if (staged || approved) Bind<DeviceUpgrade>(r, protocol::kChannelDeviceUpgrade);
  // Example: for 'restricted' both flags are false, so only NotifyDevice and Error replace
  // placeholders, and the user channels keep Dummy. Even 'approved' leaves the device status and
  // meta key channels on Dummy.
  if (approved) {
    Bind<User>(r, protocol::kChannelUser);
    Bind<UserChange>(r, protocol::kChannelUserChangedEvent);
    Bind<GroupChange>(r, protocol::kChannelGroupChangedEvent, sync);
    Bind<Command>(r, protocol::kChannelCommand);
    Bind<TenantPublicKey>(r, protocol::kChannelTenantPublicKey);
    Bind<TenantPasswordPolicy>(r, protocol::kChannelTenantPasswordPolicy);
    Bind<UserResetPassword>(r, protocol::kChannelUserResetPassword);
    Bind<UserRegenOTP>(r, protocol::kChannelUserRegenOTP);
    Bind<UserVerifyOTP>(r, protocol::kChannelUserVerifyOTP);
  }
  return r;
}

}  // namespace q7::handler
