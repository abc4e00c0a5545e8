// The directory simulator: a WSS server on loopback that checks every device's signed upgrade
// against its enrolled public key, answers the request channels from its State, records what
// agents send, and takes commands on a loopback HTTP control port (JSON). One I/O thread owned
// by the object drives both ports; the public methods may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "tools/q7-directory-sim/state.h"

namespace q7::dirsim {

struct SimOptions {
  std::filesystem::path state_dir;
  std::filesystem::path cert;  // server certificate chain (PEM)
  std::filesystem::path key;   // its private key (PEM)
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;          // 0: any free port
  std::uint16_t control_port = 0;  // 0: any free port
};

struct ControlReply {
  int status = 200;
  std::string body;  // JSON
};

class DirectorySim {
 public:
  static Result<std::unique_ptr<DirectorySim>> Start(const SimOptions& options);
  ~DirectorySim();  // stops the server and joins its thread

  std::uint16_t Port() const;
  std::uint16_t ControlPort() const;
  State& GetState();

  // One control command, exactly as the HTTP control port runs it ("POST", "/devices", body).
  ControlReply Control(std::string_view method, std::string_view target, std::string_view body);

  struct Impl;

 private:
  explicit DirectorySim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7::dirsim
