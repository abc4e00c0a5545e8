// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
// Marked [[nodiscard]]: a result must be looked at.
//
//   Result<int> Parse(std::string_view s);   return 42;  /  return Errorf("bad {}", s);
//   Status Save();                           return {};  /  return err;
//   auto v = Parse(s); if (!v) return v.error();
#pragma once

#include <expected>
#include <utility>

#include "lib/base/error.h"

namespace q7 {

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base(std::unexpected(e)) {}        // NOLINT: implicit by design
  Result(Error&& e) : Base(std::unexpected(std::move(e))) {}  // NOLINT
  Result(const Base& b) : Base(b) {}                          // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                    // NOLINT
};

using Status = Result<void>;

}  // namespace q7
