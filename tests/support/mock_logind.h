// For tests only: a login manager that is not the machine's. A dbus-daemon of its own on a
// socket in `folder`, and python3-dbusmock's logind template serving org.freedesktop.login1 on
// it as the system bus of the programs given Address() in DBUS_SYSTEM_BUS_ADDRESS. The test adds
// sessions through the mock's own interface and reads what was asked of it (TerminateSession)
// from the mock's call log. Owns both processes and ends them by their ids.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace q7::testing {

class MockLogind {
 public:
  explicit MockLogind(std::filesystem::path folder)
      : folder_(std::move(folder)), address_("unix:path=" + (folder_ / "system_bus").string()) {}
  ~MockLogind() {
    for (const pid_t pid : {mock_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  MockLogind(const MockLogind&) = delete;
  MockLogind& operator=(const MockLogind&) = delete;

  // Starts the bus and the mock and waits until the mock answers; empty on success, else why not.
  std::string Start(std::chrono::milliseconds limit) {
    bus_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                  "--nofork", "--address=" + address_},
                 {}, folder_ / "dbus-daemon.err");
    if (bus_ <= 0) return "cannot start /usr/bin/dbus-daemon";
    // The mock inherits nothing of the machine's buses: its system bus is the private one.
    mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                   "--logfile", CallLog().string()},
                  {"PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + address_},
                  folder_ / "dbusmock.err");
    if (mock_ <= 0) return "cannot start /usr/bin/python3";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Answers()) {
      int status = 0;
      if (::waitpid(mock_, &status, WNOHANG) == mock_) {
        mock_ = -1;
        return "the logind mock ended: " + Read(folder_ / "dbusmock.err");
      }
      if (std::chrono::steady_clock::now() > end) return "the logind mock never answered";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  const std::string& Address() const { return address_; }

  // A session `id` ("3", "c2") of `user` (uid `uid`) on seat0; empty on success, else the
  // bus's error.
  std::string AddSession(const std::string& id, std::uint32_t uid, const std::string& user) {
    return Call([&](sd_bus* bus, sd_bus_error* err) {
      return sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.DBus.Mock", "AddSession", err, nullptr, "ssusb",
                                id.c_str(), "seat0", uid, user.c_str(), 1);
    });
  }

  // The login manager's side of ending session `id`: the mock only records TerminateSession,
  // so the test removes the session once it has seen the call, as the real one would.
  std::string EndSession(const std::string& id) {
    const std::string path = "/org/freedesktop/login1/session/" + id;
    return Call([&](sd_bus* bus, sd_bus_error* err) {
      return sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.DBus.Mock", "RemoveObject", err, nullptr, "o",
                                path.c_str());
    });
  }

  // The session ids of every TerminateSession call, in order.
  std::vector<std::string> Terminated() const {
    std::ifstream in(CallLog());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kCall = "TerminateSession ";
      const auto at = line.find(kCall);
      if (at == std::string::npos) continue;
      std::string arg = line.substr(at + kCall.size());
      std::erase(arg, '"');
      out.push_back(arg);
    }
    return out;
  }

 private:
  std::filesystem::path CallLog() const { return folder_ / "logind_calls.log"; }

  // `argv` with exactly `env`, its output to /dev/null and its errors to `errors`; the pid, or
  // -1.
  static pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env,
                     const std::filesystem::path& errors) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, a[0], &io, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&io);
    return pid;
  }

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  bool Answers() {
    return Call([](sd_bus* bus, sd_bus_error* err) {
             return sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "ListSessions", err,
                                       nullptr, "");
           })
        .empty();
  }

  template <class F>
  std::string Call(F call) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return "sd_bus_new failed";
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    std::string error;
    if (const int r = sd_bus_start(bus); r < 0) {
      error = "cannot reach the private bus";
    } else {
      sd_bus_error err = SD_BUS_ERROR_NULL;
      if (call(bus, &err) < 0) error = err.message != nullptr ? err.message : "call failed";
      sd_bus_error_free(&err);
    }
    sd_bus_flush_close_unref(bus);
    return error;
  }

  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_ = -1, mock_ = -1;
};

}  // namespace q7::testing
