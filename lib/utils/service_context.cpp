#include "lib/utils/service_context.h"

#include "lib/base/no_destructor.h"
#include "lib/utils/utils_internal.h"

namespace q7::utils {

namespace internal {

Context& Service() {
  static NoDestructor<Context> ctx;  // outlives every thread that watches it
  return *ctx;
}

}  // namespace internal

const Context& ServiceContext() { return internal::Service(); }
bool IsServiceAborted() { return internal::Service().Cancelled(); }

}  // namespace q7::utils
