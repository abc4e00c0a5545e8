/*
 * Builds the six route sets and checks, channel by channel, which concrete handler type each one
 * binds. Bound turns a lookup into a short name, and the test compares it with a table that has
 * one row per channel and one column per set. A column has no label of its own: its meaning comes
 * from the position of the set in the array, so the two must change together.
 */
#include "lib/handler/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "lib/handler/answers.h"
#include "lib/handler/device.h"
#include "lib/handler/device_upgrade.h"
#include "lib/handler/user.h"

namespace q7::handler {
namespace {

// The handler type bound to `channel`, with "+sync" when a NotifyDevice or GroupChange carries
// a sync service.
std::string Bound(const websocket::MessageRoute& r, const char* channel) {
  // An unbound channel and a null handler both read as "none", which the systemInfo row expects
  // from all six sets.
  auto [h, ok] = r.Route(channel);
  if (!ok || !h) return "none";
  auto& ref = *h;
  std::string name;
  // A missing sync service must show in the name, since the two sets used before the status is
  // known bind the same type as the later ones and differ only in this field.
  if (auto* n = dynamic_cast<NotifyDevice*>(&ref)) return n->SyncService ? "NotifyDevice+sync" : "NotifyDevice";
  if (auto* g = dynamic_cast<GroupChange*>(&ref)) return g->SyncService ? "GroupChange+sync" : "GroupChange";
  if (dynamic_cast<Dummy*>(&ref)) return "Dummy";
  if (dynamic_cast<DeviceStatus*>(&ref)) return "DeviceStatus";
  if (dynamic_cast<DeviceMetaKey*>(&ref)) return "DeviceMetaKey";
  if (dynamic_cast<Error*>(&ref)) return "Error";
  if (dynamic_cast<DeviceUpgrade*>(&ref)) return "DeviceUpgrade";
  if (dynamic_cast<User*>(&ref)) return "User";
  if (dynamic_cast<UserChange*>(&ref)) return "UserChange";
  if (dynamic_cast<Command*>(&ref)) return "Command";
  if (dynamic_cast<TenantPublicKey*>(&ref)) return "TenantPublicKey";
  if (dynamic_cast<TenantPasswordPolicy*>(&ref)) return "TenantPasswordPolicy";
  if (dynamic_cast<UserResetPassword*>(&ref)) return "UserResetPassword";
  if (dynamic_cast<UserRegenOTP*>(&ref)) return "UserRegenOTP";
  if (dynamic_cast<UserVerifyOTP*>(&ref)) return "UserVerifyOTP";
  // A handler type without a cast above ends here, so its row fails until the type is added.
  return "unknown";
}

TEST(RoutesTest, EachSetBindsWhatItsStatusNeeds) {
  auto sync = std::make_shared<AgentSyncService>();
  auto staged = RoutesForStatus("staged", sync);
  auto approved = RoutesForStatus("approved", sync);
  auto restricted = RoutesForStatus("restricted", sync);
  // The optionals are dereferenced for the array below, so an empty one has to end the test here.
  ASSERT_TRUE(staged && approved && restricted);
  EXPECT_FALSE(RoutesForStatus("removed", sync));
  EXPECT_FALSE(RoutesForStatus("init", sync));
  // Index 3 is staged, 4 approved and 5 restricted; the deviceUpgrade row, for example, expects
  // DeviceUpgrade at 3 and 4 and Dummy at 5.
  const websocket::MessageRoute sets[] = {DummyRoutes(), RoutesBeforeMetaKey(),
                                          RoutesBeforeDeviceStatus(), *staged, *approved,
                                          *restricted};
  struct Row {
    const char* channel;
    const char* bound[6];
  } rows[] = {
      {"notifyDevice", {"Dummy", "NotifyDevice", "NotifyDevice", "NotifyDevice+sync", "NotifyDevice+sync", "NotifyDevice+sync"}},
      {"deviceStatus", {"Dummy", "Dummy", "DeviceStatus", "Dummy", "Dummy", "Dummy"}},
      {"deviceMetaKey", {"Dummy", "DeviceMetaKey", "Dummy", "Dummy", "Dummy", "Dummy"}},
      {"error", {"Dummy", "Error", "Error", "Error", "Error", "Error"}},
      {"deviceUpgrade", {"Dummy", "Dummy", "Dummy", "DeviceUpgrade", "DeviceUpgrade", "Dummy"}},
      {"user", {"Dummy", "Dummy", "Dummy", "Dummy", "User", "Dummy"}},
      {"userChangedEvent", {"Dummy", "Dummy", "Dummy", "Dummy", "UserChange", "Dummy"}},
      {"groupChangedEvent", {"Dummy", "Dummy", "Dummy", "Dummy", "GroupChange+sync", "Dummy"}},
      {"command", {"Dummy", "Dummy", "Dummy", "Dummy", "Command", "Dummy"}},
      {"tenantPublicKey", {"Dummy", "Dummy", "Dummy", "Dummy", "TenantPublicKey", "Dummy"}},
      {"tenantPasswordPolicy", {"Dummy", "Dummy", "Dummy", "Dummy", "TenantPasswordPolicy", "Dummy"}},
      {"userResetPassword", {"Dummy", "Dummy", "Dummy", "Dummy", "UserResetPassword", "Dummy"}},
      {"userRegenOTP", {"Dummy", "Dummy", "Dummy", "Dummy", "UserRegenOTP", "Dummy"}},
      {"userVerifyOTP", {"Dummy", "Dummy", "Dummy", "Dummy", "UserVerifyOTP", "Dummy"}},
      {"systemInfo", {"none", "none", "none", "none", "none", "none"}},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Bound(sets[i], row.channel), row.bound[i]) << row.channel << " set " << i;
  }
}

}  // namespace
}  // namespace q7::handler
