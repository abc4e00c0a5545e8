/*
 * Passes each decoded upgrade from the message handler to a single worker thread through a
 * one-place slot, 'waiting_'. Handle decodes and posts, Post fills the slot and wakes the worker,
 * and Work empties it and runs the update. The slot and both flags are shared under 'mu_'.
 */
#include "lib/handler/device_upgrade.h"

#include "lib/auto_update/auto_update.h"
#include "lib/handler/log.h"

namespace q7::handler {

UpgradeQueue::~UpgradeQueue() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void UpgradeQueue::Post(protocol::DeviceUpgrade upgrade) {
  MutexLock lk(mu_);
  if (waiting_)
    LOG_INFO(Log(), "deviceUpgrade to '{}' replaces a waiting one", upgrade.BuildNumber);
  waiting_ = std::move(upgrade);
  if (!started_) {
    started_ = true;
    worker_ = std::jthread([this](std::stop_token stop) { Work(stop); });
  }
  wake_.notify_one();
}

void UpgradeQueue::Work(std::stop_token stop) {
  // The service's stop ends the worker as well as the owner's.
  std::stop_callback on_service_stop(service_.Token(), [this] {
    // If the service has already stopped, this runs inside the callback's constructor on the
    // worker itself, so 'mu_' must not be held there.
    MutexLock lk(mu_);
    service_stopped_ = true;
    wake_.notify_all();
  });
  for (;;) {
    protocol::DeviceUpgrade next;
    {
      MutexLock lk(mu_);
      const auto ready = [&]()
                             Q7_REQUIRES(mu_) { return waiting_.has_value() || service_stopped_; };
      if (!wake_.wait(lk, stop, ready) || service_stopped_) return;
      next = std::move(*waiting_);
      // Moving the value out leaves the optional engaged, so without the reset the same upgrade
      // would run again.
      waiting_.reset();
    }
    // A download in progress ends with the service.
    if (auto st = auto_update::Update(next.Major, next.Minor, next.Hotfix, next.BuildNumber,
                                      next.Url, next.Checksum, service_.Token());
        !st) {
      LOG_ERROR(Log(), "Failed to update, {}", st.error());
    }
  }
}

void DeviceUpgrade::Handle(std::string_view data) {
  auto msg = protocol::Decode<protocol::DeviceUpgrade>(data);
  if (!msg) {
    LOG_ERROR(Log(), "Fail to parse device upgrade: {}", msg.error());
    return;
  }
  queue_->Post(std::move(*msg));
}

}  // namespace q7::handler
