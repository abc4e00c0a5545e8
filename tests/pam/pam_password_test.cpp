// The module's sign-in inside the calling program, as libpam loads it, against a small stand-in
// of the agent's pipe (the real handshake's client and server sides): where the password comes
// from (a prompt, an earlier module of the stack with try_first_pass or use_first_pass), and
// the results for each answer. libpam reads the service files of this test's own folder
// (pam_start_confdir); the earlier module is pam_wrapper's pam_set_items, which puts the
// test's PAM_AUTHTOK into the stack. Runs in sanitizer builds too: the module is built with the
// same instrumentation as this program.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/logon/logon_client.h"
#include "lib/srp/number.h"
#include "platform/testing/temp_host_root.h"
#include "tools/q7-logon/testing/fake_agent.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "ada's passphrase";

logon::testing::FakeUser UserWith(std::string id, std::string status) {
  const std::string salt_hex = "5eed0123456789abcdef0011223344aa";
  logon::testing::FakeUser u;
  u.user_id = std::move(id);
  u.salt_hex = salt_hex;
  u.verifier_hex = *logon::VerifierFor(kPassword, srp::Number::FromHex(salt_hex)->ToBytes(), 1000);
  u.status = std::move(status);
  return u;
}

// The person at the prompt: answers the password prompts in order, counts them.
struct Person {
  std::deque<std::string> answers;
  int prompts = 0;
};

int Converse(int n, const pam_message** msg, pam_response** resp, void* appdata) {
  auto* person = static_cast<Person*>(appdata);
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
    ++person->prompts;
    if (person->answers.empty()) {
      std::free(replies);
      return PAM_CONV_ERR;
    }
    replies[i].resp = ::strdup(person->answers.front().c_str());
    person->answers.pop_front();
  }
  *resp = replies;
  return PAM_SUCCESS;
}

class PamPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start("velmq7ia-service"));
    fs::create_directories(services_);
    const std::string module = std::string(Q7_PAM_MODULE) +
                               " socket=" + (root_.Path() / "pipe/velmq7ia-service").string() + " ";
    const std::string stacked = "auth optional " Q7_PAM_SET_ITEMS "\n";
    std::ofstream(services_ / "prompt") << "auth required " << module << "\n";
    std::ofstream(services_ / "try") << stacked << "auth required " << module << "try_first_pass\n";
    std::ofstream(services_ / "use") << stacked << "auth required " << module << "use_first_pass\n";
  }
  void TearDown() override {
    agent_.Stop();
    ::unsetenv("PAM_AUTHTOK");
  }

  // pam_authenticate for `user` in `service`; `stacked` is what the earlier module hands on.
  int SignIn(const std::string& service, const std::string& user, Person& person,
             const char* stacked = nullptr) {
    if (stacked != nullptr) {
      ::setenv("PAM_AUTHTOK", stacked, 1);
    } else {
      ::unsetenv("PAM_AUTHTOK");
    }
    const pam_conv conv{Converse, &person};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir(service.c_str(), user.c_str(), &conv, services_.c_str(), &pamh);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, 0);
    pam_end(pamh, rc);
    return rc;
  }

  platform::testing::TempHostRoot root_{"pam_password"};
  logon::testing::FakeAgent agent_{
      {{"ada", UserWith("u-ada", "Active")}, {"dora", UserWith("u-dora", "Disabled")}}};
  const fs::path services_ = root_.Path() / "pam.d";
};

TEST_F(PamPasswordTest, PromptedPasswordAndTheAgentsAnswers) {
  const struct {
    const char* user;
    const char* typed;
    int want;
  } cases[] = {
      {"ada", kPassword, PAM_SUCCESS},
      {"ada", "not it", PAM_AUTH_ERR},
      {"nobody", kPassword, PAM_USER_UNKNOWN},  // the agent does not know the name
      {"dora", kPassword, PAM_SYSTEM_ERR},      // disabled: the agent refuses before the exchange
  };
  for (const auto& c : cases) {
    Person person{{c.typed}};
    EXPECT_EQ(SignIn("prompt", c.user, person), c.want) << c.user << " / " << c.typed;
    EXPECT_EQ(person.prompts, 1) << c.user;
  }
  agent_.Stop();
  Person person{{kPassword}};
  EXPECT_EQ(SignIn("prompt", "ada", person), PAM_AUTHINFO_UNAVAIL);
}

TEST_F(PamPasswordTest, PasswordsFromAnEarlierModule) {
  const struct {
    const char* service;
    const char* stacked;  // nullptr: the earlier module had none
    std::deque<std::string> typed;
    int want;
    int prompts;
  } cases[] = {
      {"try", kPassword, {}, PAM_SUCCESS, 0},
      {"try", "not it", {kPassword}, PAM_SUCCESS, 1},  // the stacked one failed: ask once
      {"try", "not it", {"still not"}, PAM_AUTH_ERR, 1},
      {"try", nullptr, {kPassword}, PAM_SUCCESS, 1},
      {"use", kPassword, {}, PAM_SUCCESS, 0},
      {"use", "not it", {kPassword}, PAM_AUTH_ERR, 0},  // never asks
      {"use", nullptr, {kPassword}, PAM_AUTH_ERR, 0},
  };
  for (const auto& c : cases) {
    Person person{c.typed};
    EXPECT_EQ(SignIn(c.service, "ada", person, c.stacked), c.want)
        << c.service << " / " << (c.stacked ? c.stacked : "(none)");
    EXPECT_EQ(person.prompts, c.prompts)
        << c.service << " / " << (c.stacked ? c.stacked : "(none)");
  }
}

}  // namespace
}  // namespace q7
