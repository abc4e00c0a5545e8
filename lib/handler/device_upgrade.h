// The handler of the server channel "deviceUpgrade": decodes the upgrade record and hands its six
// fields to the self-update, which runs on the worker thread of an UpgradeQueue, so the
// dispatcher goes on with the next message (user changes, a removal) while a package downloads.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/mutex.h"
#include "lib/protocol/protocol.h"
#include "lib/websocket/route_map.h"

namespace q7::handler {

// Runs self-updates one at a time on one worker thread, started with the first upgrade. An
// upgrade that arrives while another runs waits for it; only the newest waiting one is kept (it
// names the build the directory wants now). The worker ends with the service's stop (the
// context it is given; the stop also ends a download in progress) or when the queue is
// destroyed, which waits for the update in
// progress; a download is bounded by its deadline. Post may be called from any thread.
class UpgradeQueue {
 public:
  // `service` must outlive the queue.
  explicit UpgradeQueue(const Context& service) : service_(service) {}
  UpgradeQueue(const UpgradeQueue&) = delete;
  UpgradeQueue& operator=(const UpgradeQueue&) = delete;
  ~UpgradeQueue();

  void Post(protocol::DeviceUpgrade upgrade);

 private:
  void Work(std::stop_token stop);

  const Context& service_;
  Mutex mu_;
  std::condition_variable_any wake_;
  std::optional<protocol::DeviceUpgrade> waiting_ Q7_GUARDED_BY(mu_);
  bool started_ Q7_GUARDED_BY(mu_) = false;
  bool service_stopped_ Q7_GUARDED_BY(mu_) = false;
  // Declared last: stopped and joined first, while the members above still exist.
  std::jthread worker_;
};

class DeviceUpgrade : public websocket::MessageHandlerInterface {
 public:
  // `queue` is shared by the handlers of every route table of the service.
  explicit DeviceUpgrade(std::shared_ptr<UpgradeQueue> queue) : queue_(std::move(queue)) {}
  // An undecodable record is logged ("Fail to parse device upgrade: ...") and dropped; a
  // failed update is logged by the worker ("Failed to update, ...").
  void Handle(std::string_view data) override;

 private:
  std::shared_ptr<UpgradeQueue> queue_;
};

}  // namespace q7::handler
