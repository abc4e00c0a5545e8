#include "lib/channel_manager/channel_manager.h"

#include <map>

#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/channel_manager/internal.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::channel_manager {
namespace {

struct Registry {
  Mutex m;
  std::map<ChannelType, std::shared_ptr<IRequestManager>, std::less<>> managers Q7_GUARDED_BY(m);
};

Registry& TheRegistry() {
  static NoDestructor<Registry> r;  // lives as long as the process
  return *r;
}

std::shared_ptr<IRequestManager> Find(std::string_view channel) {
  auto& r = TheRegistry();
  MutexLock lock(r.m);
  const auto it = r.managers.find(channel);
  return it == r.managers.end() ? nullptr : it->second;
}

}  // namespace

const Error& ErrUnknownChannel() {
  static const Error e("unknown channel");
  return e;
}
const Error& ErrInternal() {
  static const Error e("internal error");
  return e;
}
const Error& ErrRequestTimeout() {
  static const Error e("request timeout");
  return e;
}

void AddChannel(ChannelType channel) {
  auto manager = NewRequestManager(channel, websocket::Conversation(), utils::Flags());
  auto& r = TheRegistry();
  MutexLock lock(r.m);
  r.managers[std::move(channel)] = std::move(manager);
}

Result<std::any> RequestJson(std::string_view channel, const std::string& id,
                             const Result<std::string>& json, std::chrono::milliseconds limit) {
  auto manager = Find(channel);
  if (!manager) {
    LOG_ERROR(Log(), "unknown channel: {}", channel);
    return ErrUnknownChannel();
  }
  return manager->Request(id, json, limit);
}

void Done(std::string_view channel, const std::string& id, const std::any& answer) {
  auto manager = Find(channel);
  if (!manager) {
    LOG_ERROR(Log(), "unknown channel: {}", channel);
    return;
  }
  manager->Done(id, answer);
}

std::size_t PendingRequests(std::string_view channel) {
  auto manager = Find(channel);
  return manager ? manager->Pending() : 0;
}

}  // namespace q7::channel_manager
