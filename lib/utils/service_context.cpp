#include "lib/utils/service_context.h"

#include "lib/base/no_destructor.h"

namespace q7::utils {
namespace {

Context& Service() {
  static NoDestructor<Context> ctx;  // outlives every thread that watches it
  return *ctx;
}

}  // namespace

const Context& ServiceContext() { return Service(); }
bool IsServiceAborted() { return Service().Cancelled(); }
void ResetServiceContextForTest() { Service() = Context(); }

}  // namespace q7::utils
