// The route table: which handler receives the messages of each server channel. Built by the
// session supervisor, then handed whole to the conversation, which only reads it; a table is
// not changed after it was handed over.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace q7::websocket {

// Receives the raw JSON text of an envelope's "data" on the dispatch thread.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(std::string_view data) = 0;
};

class MessageRoute {
 public:
  // Inserts or replaces the binding of `channel`.
  void AddRoute(std::string channel, std::shared_ptr<MessageHandlerInterface> handler);
  // The handler of `channel` and whether there is one.
  std::pair<std::shared_ptr<MessageHandlerInterface>, bool> Route(std::string_view channel) const;

 private:
  std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>> routes_;
};

MessageRoute NewMessageRoute();

}  // namespace q7::websocket
