// Error values: every failure in the agent is returned as a q7::Error, never thrown across a
// module boundary. An Error has a message, an optional cause (the error it wraps) and an
// identity: copies of one Error share the identity, so fixed errors ("server rejected",
// "file lock is locked", ...) are declared once as constants and compared with Is(), which
// walks the cause chain. Errors are immutable and cheap to copy; any thread may use them.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace q7 {

class [[nodiscard]] Error {
 public:
  // A new error with its own identity. `code` is an optional system result code (errno,
  // or a code of the host layer such as 2221 "user not found"); 0 means none.
  explicit Error(std::string message, int code = 0);

  // A new error whose message is `message` and which keeps `cause` attached.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return node_->message; }
  int Code() const { return node_->code; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` (same identity).
  bool Is(const Error& target) const;
  // True when this error or a cause carries the system code `code`.
  bool HasCode(int code) const;

 private:
  struct Node {
    std::string message;
    int code = 0;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// A new error with a formatted message: Errorf("DB '{}' hasn't been initialized", name).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A wrapped error: the message is formatted from the arguments, the cause is kept attached.
// The cause's text appears where the pattern names it:
//   Wrapf(err, "failed to init verifierDb ({})", err)
//   Wrapf(err, "Failed to open file '{}' ({})", path, err)
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace q7

template <>
struct fmt::formatter<q7::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const q7::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.Message());
  }
};
