// pam_velmq7ia: signs directory users in at any PAM login through the agent's pipe (SRP-6a,
// then a sealed connection), tells the account's state as the agent sees it, runs the
// activation and password-reset flows, and reports sign-ins as activity events. The C entry
// points below are the only exported symbols; each catches everything, so no C++ exception
// reaches the login program. Each call opens its own connection and ends it before returning;
// what one call leaves for the next of the same PAM handle is one data item of non-secret facts.
// Passwords and codes live in wiped memory only; syslog gets no secret, and details only with
// the option "debug".
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/wiping_allocator.h"
#include "lib/logon/flows.h"
#include "lib/logon/logon_client.h"
#include "pam/agent_socket.h"
#include "pam/options.h"
#include "pam/results.h"

namespace q7::pam {
namespace {

using json = nlohmann::json;

// The data item one call leaves for the later calls of the same handle.
constexpr const char* kFactsItem = "velmq7ia_facts";

// What the agent said about the user in the first handshake reply: nothing secret, and still
// wiped with every copy, so nothing of a sign-in outlives the transaction.
struct Facts {
  Facts(std::string u, logon::Reply f, std::string id)
      : user(std::move(u)), first(std::move(f)), user_id(std::move(id)) {}
  Facts(const Facts&) = default;
  Facts& operator=(const Facts&) = default;
  ~Facts() {
    for (std::string* text : {&user, &first.json, &first.reason, &user_id}) SecureZero(*text);
  }

  std::string user;
  logon::Reply first;   // success, or the code of the refusal
  std::string user_id;  // when the first reply succeeded
};

void CleanupFacts(pam_handle_t*, void* data, int) { delete static_cast<Facts*>(data); }

// One entry point's view: the handle, its options and the user.
class Call {
 public:
  Call(pam_handle_t* pamh, int argc, const char** argv)
      : pamh_(pamh), opts_(ParseOptions(argc, argv)) {
    for (const auto& bad : opts_.rejected) {
      pam_syslog(pamh_, LOG_ERR, "unknown or invalid option: %s", bad.c_str());
    }
  }

  const Options& opts() const { return opts_; }
  pam_handle_t* handle() const { return pamh_; }

  // The user's name from PAM (PAM may ask for it); nullopt with `result` set when it fails.
  std::optional<std::string> User(int& result) {
    const char* user = nullptr;
    result = pam_get_user(pamh_, &user, nullptr);
    if (result != PAM_SUCCESS || user == nullptr || *user == '\0') {
      if (result == PAM_SUCCESS) result = PAM_USER_UNKNOWN;
      return std::nullopt;
    }
    return std::string(user);
  }

  Result<std::unique_ptr<logon::Client>> Connect() {
    auto conn = DialAgent(opts_.socket, kConnectLimit, opts_.timeout);
    if (!conn) return conn.error();
    return std::make_unique<logon::Client>(std::move(*conn));
  }

  // Details only with "debug".
  template <class... Args>
  void Debug(const char* fmt, Args... args) {
    if (opts_.debug) pam_syslog(pamh_, LOG_DEBUG, fmt, args...);
  }
  void Failed(const char* what, const Error& err) {
    if (err.Is(logon::ErrAgentUnreachable())) {
      pam_syslog(pamh_, LOG_ERR, "%s: the agent cannot be reached", what);
    } else {
      pam_syslog(pamh_, LOG_ERR, "%s failed", what);
    }
    Debug("%s: %s", what, err.Message().c_str());
  }
  void Refused(const char* what, const logon::Reply& r) {
    Debug("%s: code %d, reason \"%s\"", what, r.code, r.reason.c_str());
  }

  // A secret answer from the person (echo off) into `out`.
  bool Prompt(const char* prompt, WipingString& out) {
    char* resp = nullptr;
    if (pam_prompt(pamh_, PAM_PROMPT_ECHO_OFF, &resp, "%s", prompt) != PAM_SUCCESS ||
        resp == nullptr) {
      return false;
    }
    out.reserve(256);
    out.assign(resp);
    SecureZero(resp, std::strlen(resp));
    std::free(resp);
    return true;
  }

  // An authentication token PAM already holds (PAM_AUTHTOK or PAM_OLDAUTHTOK).
  bool Stored(int item, WipingString& out) {
    const void* tok = nullptr;
    if (pam_get_item(pamh_, item, &tok) != PAM_SUCCESS || tok == nullptr) return false;
    out.reserve(256);
    out.assign(static_cast<const char*>(tok));
    return true;
  }

  void Keep(int item, const WipingString& tok) { (void)pam_set_item(pamh_, item, tok.c_str()); }

  Facts* KeptFacts(const std::string& user) {
    const void* data = nullptr;
    if (pam_get_data(pamh_, kFactsItem, &data) != PAM_SUCCESS || data == nullptr) return nullptr;
    auto* facts = static_cast<Facts*>(const_cast<void*>(data));
    return facts->user == user ? facts : nullptr;
  }
  void KeepFacts(Facts facts) {
    auto* item = new Facts(std::move(facts));
    if (pam_set_data(pamh_, kFactsItem, item, CleanupFacts) != PAM_SUCCESS)
      CleanupFacts(pamh_, item, 0);
  }

 private:
  pam_handle_t* pamh_;
  Options opts_;
};

std::string UserIdOf(const logon::Reply& r) {
  const json j = json::parse(r.json, nullptr, false);
  return j.is_object() ? j.value("user_id", std::string()) : std::string();
}

// The first handshake reply for `user` on a connection of its own, which ends right after: the
// user's status as the agent sees it, without a password.
Result<Facts> LookUp(Call& call, const std::string& user) {
  auto c = call.Connect();
  if (!c) return c.error();
  auto first = (*c)->Send("auth", json{{"username", user}}.dump());
  if (!first) return first.error();
  Facts f{user, std::move(*first), {}};
  if (f.first.success) f.user_id = UserIdOf(f.first);
  return f;
}

// The user's facts: kept by an earlier call of this handle, or looked up now and kept.
Result<Facts> FactsFor(Call& call, const std::string& user) {
  if (const Facts* kept = call.KeptFacts(user)) return *kept;
  auto looked = LookUp(call, user);
  if (looked) call.KeepFacts(*looked);
  return looked;
}

// Whether the agent's store says the user's password expired. The pipe has no query for it;
// "reset_user_password" checks the stored status before it compares the old verifier, and an
// old verifier that can never match ("-" is not hexadecimal) makes it refuse before anything
// reaches the directory: "invalid verifier" for an expired password, "unexpected user status"
// otherwise. When the agent cannot tell (directory or store not ready), the password counts as
// current, as the agent itself let the sign-in through.
Result<bool> Expired(Call& call, const std::string& user_id) {
  auto c = call.Connect();
  if (!c) return c.error();
  const json probe{
      {"user_id", user_id},      {"srp_verifier", ""},         {"srp_salt", ""},
      {"encrypted_aes_key", ""}, {"encrypted_ntpassword", ""}, {"old_srp_verifier", "-"}};
  auto r = (*c)->Send("reset_user_password", probe.dump());
  if (!r) return r.error();
  call.Refused("password state", *r);
  return !r->success && r->reason == "invalid verifier";
}

// "user_login_succeeded" or "user_login_failed" for the user, as the agent caches and uploads
// it; best effort on the connection given.
void Report(Call& call, logon::Client& c, const std::string& user, std::string_view event) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const json record{{"level", event == "user_login_failed" ? 1 : 0},
                    {"log_time", now.count()},
                    {"actor", user},
                    {"event", event},
                    {"display_args", json::array({user, std::string(host)})}};
  auto r = c.Send("add_activity", record.dump());
  if (!r) {
    call.Debug("add_activity: %s", r.error().Message().c_str());
  } else if (!r->success) {
    call.Refused("add_activity", *r);
  }
}

int Authenticate(Call& call) {
  int result = PAM_SUCCESS;
  const auto user = call.User(result);
  if (!user) return result;
  const Options& o = call.opts();

  // The sign-in's ephemeral is made before the password is typed, so the person does not wait
  // for it.
  std::optional<srp::Ephemeral> ephemeral;
  if (auto made = logon::PrepareEphemeral()) ephemeral = std::move(*made);
  WipingString password;
  bool from_stack = (o.use_first_pass || o.try_first_pass) && call.Stored(PAM_AUTHTOK, password);
  if (!from_stack) {
    if (o.use_first_pass) {
      call.Debug("%s", "no password from an earlier module (use_first_pass)");
      return PAM_AUTH_ERR;
    }
    if (!call.Prompt("Password: ", password)) return PAM_CONV_ERR;
    call.Keep(PAM_AUTHTOK, password);
  }

  for (;;) {
    auto c = call.Connect();
    if (!c) {
      call.Failed("sign-in", c.error());
      return ExchangeFailure(c.error());
    }
    if (ephemeral) (*c)->UseEphemeral(std::move(*ephemeral));
    ephemeral.reset();  // a second attempt makes its own
    logon::Reply first;
    bool seen_first = false;
    auto signin = (*c)->Auth(*user, password, [&](const logon::Reply& r) {
      if (!seen_first) first = r;
      seen_first = true;
    });
    SecureZero(password.data(), password.size());
    password.clear();
    result = SignInResult(signin);
    if (!signin) {
      call.Failed("sign-in", signin.error());
    } else if (!signin->success) {
      call.Refused("sign-in", *signin);
    }
    if (seen_first) {
      call.KeepFacts(Facts{*user, first, (*c)->LastAuthInfo().userId});
    }
    if (result == PAM_AUTH_ERR) {
      Report(call, **c, *user, "user_login_failed");
      // try_first_pass: the earlier module's password did not fit; ask once.
      if (from_stack && !o.use_first_pass) {
        from_stack = false;
        if (!call.Prompt("Password: ", password)) return PAM_AUTH_ERR;
        call.Keep(PAM_AUTHTOK, password);
        continue;
      }
      pam_syslog(call.handle(), LOG_NOTICE, "authentication failure; user=%s", user->c_str());
    }
    call.Debug("sign-in of %s: %s", user->c_str(), pam_strerror(call.handle(), result));
    return result;
  }
}

int AccountManagement(Call& call) {
  int result = PAM_SUCCESS;
  const auto user = call.User(result);
  if (!user) return result;
  auto known = FactsFor(call, *user);
  if (!known) {
    call.Failed("account", known.error());
    return ExchangeFailure(known.error());
  }
  const Facts& facts = *known;
  bool expired = false;
  if (facts.first.success && !facts.user_id.empty()) {
    auto e = Expired(call, facts.user_id);
    if (!e) {
      call.Failed("account", e.error());
      return ExchangeFailure(e.error());
    }
    expired = *e;
  }
  if (!facts.first.success) call.Refused("account", facts.first);
  result = AccountResult(facts.first, expired);
  if (result == PAM_NEW_AUTHTOK_REQD) {
    (void)pam_info(call.handle(), "%s",
                   facts.first.success
                       ? "Your password has expired; choose a new one."
                       : "Your account has no password yet; set one with a one-time code.");
  }
  call.Debug("account of %s: %s", user->c_str(), pam_strerror(call.handle(), result));
  return result;
}

// The flows' questions through the PAM conversation. A new password is asked twice.
class PamPrompter final : public logon::Prompter {
 public:
  explicit PamPrompter(Call& call) : call_(call) {}
  bool Ask(logon::Secret what, WipingString& out) override {
    const Options& o = call_.opts();
    switch (what) {
      case logon::Secret::kOneTimeCode:
        (void)pam_info(call_.handle(), "A one-time code has been sent to you.");
        return call_.Prompt("One-time code: ", out);
      case logon::Secret::kCurrentPassword:
        if ((o.use_first_pass || o.try_first_pass) && call_.Stored(PAM_OLDAUTHTOK, out))
          return true;
        if (o.use_first_pass) return false;
        if (!call_.Prompt("Current password: ", out)) return false;
        call_.Keep(PAM_OLDAUTHTOK, out);
        return true;
      case logon::Secret::kNewPassword: {
        if (o.use_first_pass) return call_.Stored(PAM_AUTHTOK, out);
        if (!call_.Prompt("New password: ", out)) return false;
        WipingString again;
        if (!call_.Prompt("Retype new password: ", again)) return false;
        if (again != out) {
          (void)pam_error(call_.handle(), "Sorry, passwords do not match.");
          SecureZero(out.data(), out.size());
          out.clear();
          SecureZero(again.data(), again.size());
          return false;
        }
        SecureZero(again.data(), again.size());
        call_.Keep(PAM_AUTHTOK, out);
        return true;
      }
    }
    return false;
  }
  void Replied(const logon::Reply& r) override {
    if (!r.success) call_.Refused("password change", r);
  }

 private:
  Call& call_;
};

int ChangeAuthToken(Call& call, int flags) {
  int result = PAM_SUCCESS;
  const auto user = call.User(result);
  if (!user) return result;
  // The preliminary pass finds out whether the user is the agent's (a local user falls through
  // to the next module in both passes); the update pass runs the flow.
  auto known = FactsFor(call, *user);
  if (!known) {
    call.Failed("password change", known.error());
    return ExchangeFailure(known.error());
  }
  const Facts& facts = *known;
  constexpr int kCodePasswordPending = 10;
  const bool activation = !facts.first.success && facts.first.code == kCodePasswordPending;
  if (!facts.first.success && !activation) {
    call.Refused("password change", facts.first);
    const int account = AccountResult(facts.first, false);
    return account == PAM_USER_UNKNOWN || account == PAM_AUTHINFO_UNAVAIL ? account
                                                                          : PAM_AUTHTOK_ERR;
  }
  if ((flags & PAM_PRELIM_CHECK) != 0) return PAM_SUCCESS;
  auto c = call.Connect();
  if (!c) {
    call.Failed("password change", c.error());
    return PAM_AUTHINFO_UNAVAIL;
  }
  PamPrompter prompter(call);
  const auto end = activation ? logon::Activate(**c, prompter, *user, logon::kDefaultIterations, {})
                              : logon::ResetPassword(**c, prompter, *user, {});
  if (!end) call.Failed("password change", end.error());
  result = ChangeResult(end);
  if (end && !end->done && !end->why.empty()) call.Debug("password change: %s", end->why.c_str());
  call.Debug("password change of %s: %s", user->c_str(), pam_strerror(call.handle(), result));
  return result;
}

int OpenSession(Call& call) {
  int result = PAM_SUCCESS;
  const auto user = call.User(result);
  if (!user) return PAM_SESSION_ERR;
  // Only sign-ins of directory users this module saw: its own sign-in, or an account check
  // that found the user known and allowed.
  const Facts* facts = call.KeptFacts(*user);
  if (facts == nullptr || !facts->first.success) return PAM_IGNORE;
  auto c = call.Connect();
  if (!c) {
    call.Failed("session", c.error());
    return PAM_SUCCESS;  // reporting never keeps a person out
  }
  Report(call, **c, *user, "user_login_succeeded");
  return PAM_SUCCESS;
}

// Runs an entry point's body with nothing thrown past it.
template <class F>
int Guarded(pam_handle_t* pamh, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    pam_syslog(pamh, LOG_CRIT, "internal error");
    return PAM_SYSTEM_ERR;
  }
}

}  // namespace
}  // namespace q7::pam

using q7::pam::Call;
using q7::pam::Guarded;

// The entry points are the module's only visible symbols (the rest is built hidden, and the
// version script keeps it so).
#define Q7_PAM_ENTRY extern "C" __attribute__((visibility("default"))) int

Q7_PAM_ENTRY pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  return Guarded(pamh, [&] {
    Call call(pamh, argc, argv);
    return q7::pam::Authenticate(call);
  });
}

// Credentials are the agent's business (the r key stays with the logon screen's component).
Q7_PAM_ENTRY pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

Q7_PAM_ENTRY pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
  return Guarded(pamh, [&] {
    Call call(pamh, argc, argv);
    return q7::pam::AccountManagement(call);
  });
}

Q7_PAM_ENTRY pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  return Guarded(pamh, [&] {
    Call call(pamh, argc, argv);
    return q7::pam::ChangeAuthToken(call, flags);
  });
}

Q7_PAM_ENTRY pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  return Guarded(pamh, [&] {
    Call call(pamh, argc, argv);
    return q7::pam::OpenSession(call);
  });
}

// The activity catalogue has no sign-out event; nothing to report.
Q7_PAM_ENTRY pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
