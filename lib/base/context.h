// Context: a cancellable signal, the agent's stop signal. Cancelling a context cancels every
// context derived from it (WithCancel); cancelling a child leaves the parent alone. The
// service context is one process-wide Context; each server connection derives its own.
// Any thread may cancel or test a context; blocking waits take its stop_token.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace q7 {

class Context {
 public:
  // A new root context that only Cancel() stops.
  Context();

  // A child: cancelled when this context is cancelled, or by its own Cancel().
  Context WithCancel() const;

  void Cancel() const;
  bool Cancelled() const;
  std::stop_token Token() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sleeps for `d` or until `token` is stopped. Returns false when it was stopped.
bool SleepFor(std::stop_token token, std::chrono::steady_clock::duration d);

}  // namespace q7
