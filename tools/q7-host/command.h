// q7-host is built from command families (registry, accounts, facts, ...), each in its own
// file. A family registers itself at start-up with Q7_HOST_COMMANDS; main() adds every
// registered family to the command line before parsing it.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

#include "platform/simulated_host.h"

namespace q7::host_tool {

using CommandFamily = std::function<void(CLI::App& app)>;

std::vector<CommandFamily>& Families();

// The simulated host this run works on, chosen from Q7_HOST_ROOT at start.
platform::SimulatedHost& Host();

struct Registrar {
  explicit Registrar(CommandFamily f) { Families().push_back(std::move(f)); }
};

}  // namespace q7::host_tool

#define Q7_HOST_COMMANDS_CAT2(a, b) a##b
#define Q7_HOST_COMMANDS_CAT(a, b) Q7_HOST_COMMANDS_CAT2(a, b)
// Q7_HOST_COMMANDS(AddAccountCommands): registers void AddAccountCommands(CLI::App&).
#define Q7_HOST_COMMANDS(fn)                                                                      \
  static const ::q7::host_tool::Registrar Q7_HOST_COMMANDS_CAT(q7_host_registrar_, __COUNTER__) { \
    fn                                                                                            \
  }
