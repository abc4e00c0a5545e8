// q7-host registry: reads and writes values of the simulated registry.
//   q7-host registry get KEY VALUE          prints the value's text (unexpanded)
//   q7-host registry set KEY VALUE TEXT     [--expand: an expandable string]
#include <cstdio>
#include <memory>
#include <string>

#include "platform/registry.h"
#include "platform/sys_error.h"
#include "tools/q7-host/command.h"

namespace q7::host_tool {
namespace {

struct RegistryArgs {
  std::string key, value, text;
  bool expand = false;
};

[[noreturn]] void RegistryFail(const Error& err) {
  std::fprintf(stderr, "q7-host registry: %s\n", err.Message().c_str());
  // 2 tells a missing key or value apart from other failures.
  throw CLI::RuntimeError(err.Code() == platform::kErrorFileNotFound ? 2 : 1);
}

void Get(const RegistryArgs& a) {
  auto key = platform::RegistryKey::Open(a.key);
  if (!key) RegistryFail(key.error());
  auto v = key->Get(a.value);
  if (!v) RegistryFail(v.error());
  std::printf("%s\n", v->data.c_str());
}

void Set(const RegistryArgs& a) {
  const platform::RegValue v{
      a.expand ? platform::RegType::kExpandString : platform::RegType::kString, a.text};
  if (Status st = platform::SetRegistryValue(a.key, a.value, v); !st) RegistryFail(st.error());
}

void AddRegistryCommands(CLI::App& app) {
  auto args = std::make_shared<RegistryArgs>();
  CLI::App* reg = app.add_subcommand("registry", "Read and write the simulated registry");
  reg->require_subcommand(1);

  CLI::App* get = reg->add_subcommand("get", "Print a string value (exit status 2 when absent)");
  get->add_option("KEY", args->key, "Key path, e.g. HKLM\\SOFTWARE\\Microsoft\\Cryptography")
      ->required();
  get->add_option("VALUE", args->value, "Value name")->required();
  get->callback([args] { Get(*args); });

  CLI::App* set = reg->add_subcommand("set", "Set a string value, creating the key");
  set->add_option("KEY", args->key, "Key path")->required();
  set->add_option("VALUE", args->value, "Value name")->required();
  set->add_option("TEXT", args->text, "Value text")->required();
  set->add_flag("--expand", args->expand, "Store as an expandable string (%VAR% references)");
  set->callback([args] { Set(*args); });
}

}  // namespace
}  // namespace q7::host_tool

Q7_HOST_COMMANDS(q7::host_tool::AddRegistryCommands);
