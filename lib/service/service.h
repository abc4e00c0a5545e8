// The agent process's spine: the start-up sequence that brings stored state up to date, the
// choice of long-lived threads by the device status read at start, and the stop that cancels
// the service context and waits at most the grace period for them.
//
// Ownership: a `program` owns the start-up thread and the long-lived threads (all jthreads);
// the service wait group counts the long-lived ones. Start and Stop are called once each, from
// the thread that runs the service handle; threads never outlive the `program`.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/base/wait_group.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/conversation_helper.h"
#include "lib/service/hooks.h"
#include "lib/service/timings.h"

namespace q7::service {

inline constexpr std::string_view kServiceName = "velmq7ia-service";
inline constexpr std::string_view kServiceDisplayName = "Velmora Q7 Identity Agent Service";

struct ServiceConfig {
  std::string Name, DisplayName, Description;
};
ServiceConfig LoadServiceConfig();

class program {
 public:
  program(Hooks hooks, Timings timings, CoreEnv env);
  ~program();  // joins every thread it started
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Starts `run` on a thread of its own and returns at once. Never fails.
  Status Start();
  // Cancels the service context and waits at most the grace period. Always succeeds.
  Status Stop();
  // Whether `run` has returned (tests).
  bool RunFinished() const { return runFinished_.load(); }

 private:
  void run();
  void startThread(std::function<void()> body);

  const Hooks hooks_;
  const Timings timings_;
  const CoreEnv env_;
  DialThreads dials_;  // joined after every other thread
  WaitGroup wg_;
  std::jthread runner_;
  Mutex threadsMu_;
  std::vector<std::jthread> threads_ Q7_GUARDED_BY(threadsMu_);
  std::atomic<bool> runFinished_{false};
};

// The service-manager binding: in the console mode of this build, Run calls Start, waits for
// SIGINT or SIGTERM and calls Stop.
class ServiceHandle {
 public:
  ServiceHandle(ServiceConfig config, std::unique_ptr<program> prog)
      : config_(std::move(config)), prog_(std::move(prog)) {}
  Status Run();
  const ServiceConfig& Config() const { return config_; }

 private:
  ServiceConfig config_;
  std::unique_ptr<program> prog_;
};

// A handle of a program with the real components and the durations `timings`.
Result<std::unique_ptr<ServiceHandle>> New(std::string_view name, std::string_view displayName,
                                           std::string_view description, Timings timings);

// Compares the stored with the collected device signature and stores the collected one.
Result<bool> checkDeviceSignature();
// The signature collected at start; its BiosUuid is the device identifier of the connection.
device_uuid::DeviceSignature CurrentDeviceSignature();

}  // namespace q7::service
