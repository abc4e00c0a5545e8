// The machine's sessions as systemd-logind keeps them, over D-Bus (sd-bus): the list of
// sessions with their users, and ending one. Every call opens its own bus connection and
// closes it before returning, so the object keeps no connection state: any thread may call
// it, and a restarted bus or login manager is simply met by the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace q7::platform::linux_host {

struct LoginSession {
  std::string id;  // logind's session id: "3", "c1", ...
  std::uint32_t uid = 0;
  std::string user;
  std::string seat;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual Result<std::vector<LoginSession>> List() = 0;
  // Ends the session and every process in it.
  virtual Status Terminate(const std::string& id) = 0;
};

class LogindSessions final : public Sessions {
 public:
  // `bus_address`: a D-Bus address ("unix:path=..."); empty for the system bus.
  explicit LogindSessions(std::string bus_address = {}) : address_(std::move(bus_address)) {}
  Result<std::vector<LoginSession>> List() override;
  Status Terminate(const std::string& id) override;

 private:
  const std::string address_;
};

// The number the account functions give a logind session, and back: a plain decimal id is
// its own number, "c<N>" (sessions opened without an audit id) is N with the top bit set.
// Number 0 is the services session, which logind does not have. Ids of another form have no
// number (nullopt) and are not listed.
std::optional<std::uint32_t> SessionNumber(std::string_view id);
std::string SessionIdOfNumber(std::uint32_t number);

}  // namespace q7::platform::linux_host
