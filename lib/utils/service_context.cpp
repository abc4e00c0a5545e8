#include "lib/utils/service_context.h"

#include "lib/utils/utils_internal.h"

namespace q7::utils {

namespace internal {

Context& Service() {
  static auto* ctx = new Context;  // outlives every thread that watches it
  return *ctx;
}

}  // namespace internal

const Context& ServiceContext() { return internal::Service(); }
bool IsServiceAborted() { return internal::Service().Cancelled(); }

}  // namespace q7::utils
