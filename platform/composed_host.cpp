/*
 * Takes over a host's areas and destroys them here, where each area's full type is known, as
 * deleting through the unique_ptr members requires.
 */
#include "platform/composed_host.h"

#include "platform/accounts.h"
#include "platform/certstore.h"
#include "platform/clock.h"
#include "platform/efs.h"
#include "platform/facts.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace q7::platform {

ComposedHost::ComposedHost(HostAreas areas) : a_(std::move(areas)) {}

ComposedHost::~ComposedHost() = default;

}  // namespace q7::platform
