/*
 * Routes questions and answers to the request manager filed for their channel. Callers get their
 * own shared_ptr from a locked lookup and then use the manager with the registry unlocked, so a
 * Request that waits for its answer does not block the Done that brings it, nor traffic on other
 * channels.
 */
#include "lib/channel_manager/channel_manager.h"

#include <map>

#include "lib/base/mutex.h"
#include "lib/channel_manager/internal.h"

namespace q7::channel_manager {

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

std::shared_ptr<IRequestManager> Channels::find(std::string_view channel) {
  MutexLock lock(m_);
  const auto it = managers_.find(channel);
  return it == managers_.end() ? nullptr : it->second;
}

void Channels::AddChannel(ChannelType channel) {
  auto manager = NewRequestManager(channel, conversation_, flags_);
  MutexLock lock(m_);
  // Calls already running on a replaced manager keep it alive through their own pointer; later
  // lookups get the new one.
  managers_[std::move(channel)] = std::move(manager);
}

Result<std::any> Channels::RequestJson(std::string_view channel, const std::string& id,
                                       const Result<std::string>& json,
                                       std::chrono::milliseconds limit) {
  auto manager = find(channel);
  if (!manager) {
    LOG_ERROR(Log(), "unknown channel: {}", channel);
    return ErrUnknownChannel();
  }
  // An encoding failure in json is passed on as it is, for the manager to report.
  return manager->Request(id, json, limit);
}

void Channels::Done(std::string_view channel, const std::string& id, const std::any& answer) {
  auto manager = find(channel);
  if (!manager) {
    LOG_ERROR(Log(), "unknown channel: {}", channel);
    return;
  }
  manager->Done(id, answer);
}

std::size_t Channels::PendingRequests(std::string_view channel) {
  auto manager = find(channel);
  return manager ? manager->Pending() : 0;
}

}  // namespace q7::channel_manager
