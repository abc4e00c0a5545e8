// For test programs that run several lives of the agent in one process: puts the agent state
// this folder keeps for the process back as a restart would. Call while no other thread uses
// that state.
#pragma once

namespace q7::utils::testing {

// Replaces a cancelled service context with a fresh one. Contexts derived from the old one
// stay cancelled.
void ResetServiceContext();
// The device status in memory back to "init".
void ResetDeviceStatus();
// Forgets every cached setting.
void ResetConfigCache();

}  // namespace q7::utils::testing
