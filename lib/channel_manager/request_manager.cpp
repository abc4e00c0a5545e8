#include <algorithm>
#include <future>
#include <list>

#include "lib/base/mutex.h"
#include "lib/channel_manager/channel_manager.h"
#include "lib/channel_manager/internal.h"
#include "lib/logger/logger.h"
#include "lib/utils/flag_watcher.h"
#include "lib/websocket/conversation.h"

namespace q7::channel_manager {
namespace {

struct request {
  std::string id;
  std::promise<std::any> done;  // set exactly once, by Done
};

class requestManager final : public IRequestManager {
 public:
  requestManager(ChannelType channel, websocket::conversation& conversation,
                 utils::FlagWatcher& flags)
      : channel_(std::move(channel)), conversation_(conversation), flags_(flags) {}

  Result<std::any> Request(const std::string& id, const Result<std::string>& json,
                           std::chrono::milliseconds limit) override {
    if (!flags_.Get(utils::kServerConnected)) return ErrRequestTimeout();
    auto req = std::make_shared<request>();
    req->id = id;
    auto answer = req->done.get_future();
    {
      MutexLock lock(m_);
      requests_.push_back(req);
    }
    LOG_DEBUG(Log(), "RequestManager newRequest {}", id);

    if (auto st = conversation_.BufferResponseJson(channel_, json); !st) {
      Withdraw(req);
      if (st.error().Is(websocket::ErrWebsocketTimeout())) return ErrRequestTimeout();
      LOG_ERROR(Log(), "failed to buffer response {}", st.error());
      return ErrInternal();
    }
    if (answer.wait_for(limit) != std::future_status::ready) {
      LOG_DEBUG(Log(), "request manager wait {} timeout", id);
      Withdraw(req);
      // Done may have won the race after the wait ended; its answer is then used.
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return ErrRequestTimeout();
      }
    } else {
      LOG_DEBUG(Log(), "request manager wait {} done", id);
    }
    return answer.get();
  }

  std::size_t Pending() override {
    MutexLock lock(m_);
    return requests_.size();
  }

  void Done(const std::string& id, const std::any& answer) override {
    MutexLock lock(m_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if ((*it)->id == id) {
        (*it)->done.set_value(answer);
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  void Withdraw(const std::shared_ptr<request>& req) {
    MutexLock lock(m_);
    requests_.remove(req);
  }

  const ChannelType channel_;
  websocket::conversation& conversation_;
  utils::FlagWatcher& flags_;

  Mutex m_;
  std::list<std::shared_ptr<request>> requests_ Q7_GUARDED_BY(m_);
};

}  // namespace

std::shared_ptr<IRequestManager> NewRequestManager(ChannelType channel,
                                                   websocket::conversation& conversation,
                                                   utils::FlagWatcher& flags) {
  return std::make_shared<requestManager>(std::move(channel), conversation, flags);
}

}  // namespace q7::channel_manager
