// The service pipe: a local, owner-only byte-stream endpoint that stands in for a Windows named
// pipe. A listener owns one name for its lifetime (a second live listener on the same name is
// refused); each accepted connection is a duplex byte stream. Read, Write and Close of one
// connection may be called from different threads; Close wakes a blocked Read. Accept waits
// until a client arrives, the listener is closed, or the caller's stop token fires.
//
// The pipe folder belongs to the agent's account: a listener is refused in a folder that
// another account owns or that others may write to (they could replace the endpoint).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "lib/base/result.h"

namespace q7::platform {

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Reads up to out.size() bytes; 0 means the peer closed its end. Past the read deadline
  // it fails with ErrPipeTimeout.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
  // The moment after which reads fail (time_point::max(): none, the default). May be moved
  // at any time; a read already waiting keeps the deadline it started with.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Writes all of `data` as one unit: concurrent writers never interleave inside it.
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
  // Ends the connection in both directions; later reads return end of stream or an error.
  virtual Status Close() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // The next client. Fails with ErrPipeClosed once Close ran or `stop` fired.
  virtual Result<std::unique_ptr<PipeConnection>> Accept(std::stop_token stop = {}) = 0;
  // Stops accepting, wakes a pending Accept and removes the name. Idempotent.
  virtual Status Close() = 0;
};

// Accept after the listener was closed or asked to stop.
const Error& ErrPipeClosed();
// Listen on a name a live listener already owns.
const Error& ErrPipeBusy();
// A read that passed its deadline.
const Error& ErrPipeTimeout();
// Accept found the process or the system out of descriptors, buffers or memory: a client is
// waiting and may be accepted once something is released. The listener stays usable.
const Error& ErrPipeExhausted();

// The service pipes of a host; the free functions below forward to the default host's.
class Pipes {
 public:
  virtual ~Pipes() = default;
  virtual Result<std::filesystem::path> PipePath(std::string_view name) = 0;
  virtual Result<std::unique_ptr<PipeListener>> Listen(std::string_view name) = 0;
  virtual Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name) = 0;
};

// Where the endpoint of `name` lives: <pipe folder>/<last component> (the simulated host's
// pipe folder is <host root>/pipe). Both the plain name
// ("velmq7ia-service") and the Windows form ("\\.\pipe\velmq7ia-service") are accepted.
// Errors for an empty name or one that would leave the pipe folder.
Result<std::filesystem::path> PipePath(std::string_view name);

// Owns `name` (mode 0600) until the listener is closed or destroyed. A leftover endpoint
// that nobody answers on is replaced.
Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view name);
// Connects to the listener of `name`.
Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name);

}  // namespace q7::platform
