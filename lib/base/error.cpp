/*
 * Builds errors as immutable shared nodes and searches their cause chains, comparing node
 * addresses for identity and numbers for system codes.
 */
#include "lib/base/error.h"

namespace q7 {

Error::Error(std::string message, int code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

// The wrapper's own code is 0, so the cause's code is found only by walking the chain: after
// wrapping an error with code 2, Code() gives 0 but HasCode(2) is true.
Error Error::Wrap(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), 0, std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::HasCode(int code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code == code) return true;
  }
  return false;
}

}  // namespace q7
