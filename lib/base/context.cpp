/*
 * Builds cancellation on std::stop_source: copies of a context share one State, and a child hangs
 * a callback on its parent's token that stops the child's own source.
 */
#include "lib/base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace q7 {

struct Context::State {
  std::stop_source source;
  // Keeps the link to the parent alive as long as the child exists.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  Context child;
  // The callback holds a copy of the stop source, not the State: a State owning a callback that
  // owned it back would never be freed.
  std::stop_source child_source = child.state_->source;
  child.state_->parent_link.emplace(
      state_->source.get_token(),
      std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
  return child;
}

void Context::Cancel() const { state_->source.request_stop(); }
bool Context::Cancelled() const { return state_->source.stop_requested(); }
std::stop_token Context::Token() const { return state_->source.get_token(); }

bool SleepFor(std::stop_token token, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so wait_for returns false on timeout and on stop alike; the token
  // tells the two apart.
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}

}  // namespace q7
