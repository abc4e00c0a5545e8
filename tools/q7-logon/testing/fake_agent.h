// A small stand-in for the agent's side of the service pipe, for tests and benchmarks of the
// logon client: it listens on a pipe name, serves each connection on a thread of its own,
// answers "auth" with the server side of the SRP exchange against its own user table, seals
// the connection on success, echoes the action "echo" (open) and "secure_echo" (needs auth),
// and records how every connection ended. Start and Stop from one thread; the recorded
// outcomes may be read from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "platform/pipe.h"

namespace q7::logon::testing {

struct FakeUser {
  std::string user_id;
  std::string salt_hex;  // as stored by the directory
  std::string verifier_hex;
  std::string status = "Active";
  int iterations = 1000;
};

class FakeAgent {
 public:
  explicit FakeAgent(std::map<std::string, FakeUser> users) : users_(std::move(users)) {}
  ~FakeAgent() { Stop(); }

  Status Start(std::string_view pipe_name);
  // Closes the listener and every open connection, then joins all threads.
  void Stop();

  // How connections ended, in order: "closed by client" or "closed unexpectedly (<error>)".
  std::vector<std::string> Outcomes() const;
  // Waits until at least `n` connections have ended; returns the outcomes.
  std::vector<std::string> WaitOutcomes(std::size_t n) const;

 private:
  void Serve(platform::PipeConnection& conn);
  void Record(std::string outcome);

  const std::map<std::string, FakeUser> users_;  // constant after construction
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread acceptor_;

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<platform::PipeConnection>> conns_ Q7_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ Q7_GUARDED_BY(mu_);
  std::vector<std::string> outcomes_ Q7_GUARDED_BY(mu_);
};

}  // namespace q7::logon::testing
