// Durations of the service core: the back-off unit, the waits of a connection's preparation,
// the reporting and sync periods (the settings' seconds are multiplied by `secondUnit`), the
// sync tick, the dial limit and the stop grace period. Given to the service when it is made:
// the defaults are the production ones, which main gives; tests give short ones.
#pragma once

#include <chrono>

namespace q7::service {

struct Timings {
  std::chrono::milliseconds backoffUnit{1000};    // one second of the back-off table
  std::chrono::milliseconds initWait{30'000};     // master key and device status answers
  std::chrono::milliseconds secondUnit{1000};     // one second of "report_status_period" etc.
  std::chrono::milliseconds syncTick{1000};       // the sync thread's tick
  std::chrono::milliseconds dialTimeout{45'000};  // the whole opening of a connection
  std::chrono::milliseconds stopGrace{5000};      // Stop waits this long for the threads
};

}  // namespace q7::service
