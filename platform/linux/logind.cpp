/*
 * Asks systemd-logind for its sessions, or to end one, with blocking D-Bus calls, and maps its
 * session ids to 32-bit numbers and back. Both calls follow one path: open a connection, call the
 * manager, and turn a failure into an Error. Owning wrappers release the connection, error and
 * reply on every return.
 */
#include "platform/linux/logind.h"

#include <systemd/sd-bus.h>

#include <charconv>
#include <memory>

#include "platform/sys_error.h"

namespace q7::platform::linux_host {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Marks the numbers of "c" ids, so "c3" becomes 0x80000003 and cannot collide with the plain id
// "3".
constexpr std::uint32_t kUnauditedBit = 0x80000000U;

struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Owns the error sd-bus fills in during a call and frees its strings at the end of the scope.
class BusError {
 public:
  ~BusError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  // "<what>: <D-Bus error name>: <message>", or the errno text when the bus gave no error.
  Error Describe(int r, std::string_view what) {
    // Set when the call gave a D-Bus error. An unknown session gets its own code, so callers can
    // tell it from other failures; without a D-Bus error, `r` is a negative errno.
    if (sd_bus_error_is_set(&e_)) {
      const bool gone = sd_bus_error_has_name(&e_, "org.freedesktop.login1.NoSuchSession");
      return Error(fmt::format("{}: {}: {}", what, e_.name, e_.message ? e_.message : ""),
                   gone ? kErrorNotFound : kErrorGenFailure);
    }
    return SystemError(-r, what);
  }

 private:
  sd_bus_error e_{};  // SD_BUS_ERROR_NULL: all fields empty
};

Result<Bus> Open(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) {
      // Owned from here on, so a failure in a later step also releases the connection.
      Bus b(raw);
      r = sd_bus_set_address(raw, address.c_str());
      // Must come before the start: it makes the connection introduce itself to a bus daemon,
      // which a direct peer connection would not do.
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
      if (r >= 0) return b;
      return SystemError(-r, fmt::format("connect to the bus at {}", address));
    }
  }
  if (r < 0) return SystemError(-r, "connect to the system bus");
  return Bus(raw);
}

}  // namespace

std::optional<std::uint32_t> SessionNumber(std::string_view id) {
  const bool unaudited = id.starts_with('c');
  if (unaudited) id.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // Zero is refused because it is the services session, and a set top bit because plain
  // "2147483651" would otherwise read as "c3". "c" alone is empty after its prefix is removed.
  if (id.empty() || ec != std::errc() || p != id.data() + id.size() || n == 0 ||
      (n & kUnauditedBit) != 0) {
    return std::nullopt;
  }
  return unaudited ? (n | kUnauditedBit) : n;
}

std::string SessionIdOfNumber(std::uint32_t number) {
  if ((number & kUnauditedBit) != 0) return "c" + std::to_string(number & ~kUnauditedBit);
  return std::to_string(number);
}

Result<std::vector<LoginSession>> LogindSessions::List() {
  auto bus = Open(address_);
  if (!bus) return bus.error();
  BusError err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus->get(), kService, kPath, kManager, "ListSessions", err.get(), &raw,
                             "");
  // Takes ownership before the result is checked; after a failed call `raw` is still null and
  // nothing is released.
  Message reply(raw);
  if (r < 0) return err.Describe(r, "ListSessions");
  std::vector<LoginSession> out;
  r = sd_bus_message_enter_container(reply.get(), 'a', "(susso)");
  // A read gives a positive result for each entry, 0 at the end of the array and a negative one on
  // error, which discards the entries read so far.
  while (r >= 0) {
    const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    std::uint32_t uid = 0;
    r = sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path);
    if (r <= 0) break;
    // The strings point into the reply, so they are copied into the LoginSession before it is
    // released. The object path is read only because the signature contains it.
    out.push_back({id, uid, user, seat});
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply.get());
  if (r < 0) return SystemError(-r, "read the ListSessions answer");
  return out;
}

Status LogindSessions::Terminate(const std::string& id) {
  auto bus = Open(address_);
  if (!bus) return bus.error();
  BusError err;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus->get(), kService, kPath, kManager, "TerminateSession",
                                   err.get(), &raw, "s", id.c_str());
  Message reply(raw);
  if (r < 0) return err.Describe(r, fmt::format("TerminateSession {}", id));
  return {};
}

}  // namespace q7::platform::linux_host
