#include "lib/utils/service_context.h"

namespace q7::utils {
namespace {

Context& Service() {
  static auto* ctx = new Context;  // outlives every thread that watches it
  return *ctx;
}

}  // namespace

const Context& ServiceContext() { return Service(); }
bool IsServiceAborted() { return Service().Cancelled(); }
void ResetServiceContextForTest() { Service() = Context(); }

}  // namespace q7::utils
