// No secret left in the agent's memory: the real agent answers "get_random_key",
// "reset_user_password" and "user_verify_otp" with values known to the test, the connections
// end, and the agent's whole readable memory (/proc/PID/maps and /proc/PID/mem) is searched for
// them. A secret may live only in protected memory while it is in use; once the replies are sent
// none of them may be anywhere: not in freed heap, a parser's scratch space, an encoder's
// outgrown buffer or a connection's buffers. Nothing secret is printed: a hit names the secret,
// its form, the memory region and the offset.
//
// The agent is not dumpable, so its memory can be read only by a process with the capability to
// trace any process (this test, run as root); without it the test is skipped, saying why.
#include <fmt/format.h>

#include <iostream>

#include "lib/logon/logon_client.h"
#include "sign/crypto/crypto.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/secret_scan.h"

namespace q7::e2e {
namespace {

constexpr const char* kPassword = "correct horse battery";
// Values a logon component would send, each unlike anything else the agent holds.
constexpr const char* kAesKey = "QUVTLWtleS1mb3ItdGhlLW1lbW9yeS1zY2FuLTQ4MjkxNzM1";
constexpr const char* kNtPassword = "TlQtcGFzc3dvcmQtZm9yLXRoZS1tZW1vcnktc2Nhbi05MTczNjQ4";
constexpr const char* kNewVerifier = "5eed00c0ffee5eed00c0ffee5eed00c0ffee5eed00c0ffee5eed00c0ffee";
constexpr const char* kNewSalt = "7a1700c0ffee5eed00c0ffee5eed0042";

// CAP_SYS_PTRACE (capability 19) in this process's effective set.
bool CanTraceAnyProcess() {
  const std::string status = ReadAll("/proc/self/status");
  const auto at = status.find("CapEff:\t");
  if (at == std::string::npos) return false;
  const unsigned long long caps = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return (caps >> 19) & 1;
}

class MemoryScanTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    auto tenant_key = sign::crypto::GenerateRsaKey(2048);
    ASSERT_TRUE(tenant_key);
    Control("POST", "/tenants",
            json{{"id", kTenant}, {"rsaPublicKey", *sign::crypto::PublicKeyOf(*tenant_key)}});
    SecureZero(*tenant_key);
    AddLocalAccount("ada", false, true);
    AddLocalAccount("carol", false, true);
    // A password that has expired: the user signs in and then sets a new one.
    ada_ = DirectoryUser("u-ada", "ada", kPassword);
    ada_["userStatus"] = "PasswordExpired";
    Control("POST", "/users", ada_);
    json carol = DirectoryUser("u-carol", "carol", "unused");
    carol["userStatus"] = "PasswordPending";
    carol.erase("srpSalt");
    carol.erase("srpVerifier");
    Control("POST", "/users", carol);
  }

  static std::unique_ptr<logon::Client> Connect() {
    auto client = logon::Client::Connect();
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }

  json ada_;
  SecretScanner secrets_;
};

TEST_F(MemoryScanTest, NoRequestOrReplySecretOutlivesItsRequest) {
  if (!CanTraceAnyProcess()) {
    GTEST_SKIP() << "reading a non-dumpable process's memory needs CAP_SYS_PTRACE (run as root)";
  }
  // The first run after installation reports the machine and idles; the next one works.
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1; })) << ServiceLog();
  StopAgentCleanly();
  StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return Status() == "approved" && LogHas("Insert 'ada' into db done");
  })) << ServiceLog();
  const int pid = static_cast<int>(agent_.id());

  // The process is protected as it should be: no core file, files owner-only.
  {
    const std::string limits = ReadAll(fs::path("/proc") / std::to_string(pid) / "limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << limits;
    const std::string status = ReadAll(fs::path("/proc") / std::to_string(pid) / "status");
    EXPECT_NE(status.find("Umask:\t0077"), std::string::npos);
  }

  // A sign-in and the r key, handed over in Base64. Only that form is looked for: the key's
  // other forms live in protected memory for as long as the verifier store is open.
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    auto signed_in = client->AuthThen("ada", kPassword, "get_random_key", "{\"username\":\"ada\"}");
    ASSERT_TRUE(signed_in && signed_in->auth.success && signed_in->first &&
                signed_in->first->success);
    json reply = json::parse(signed_in->first->json);
    std::string r_text;
    for (const auto& [k, v] : reply["data"].items()) {
      if (v.is_string()) r_text = v.get<std::string>();
    }
    ASSERT_GE(r_text.size(), 16u) << "no r key in the reply";
    secrets_.AddExact("r key (Base64)", r_text);
    SecureZero(r_text);
    SecureZero(signed_in->first->json);
    reply = json();
  }

  // A password reset with the right old verifier (so it goes on to the directory). The new
  // verifier and salt are stored by the agent once the directory confirms them; the key material
  // and the old verifier in its request forms must go.
  {
    const std::string old_verifier = ada_["srpVerifier"].get<std::string>();
    secrets_.Add("encrypted_aes_key", std::string_view(kAesKey));
    secrets_.Add("encrypted_ntpassword", std::string_view(kNtPassword));
    secrets_.AddExact("old_srp_verifier (request)",
                      "\"old_srp_verifier\":\"" + old_verifier + "\"");
    secrets_.AddExact("old_srp_verifier (directory record)",
                      "\"oldSrpVerifier\":\"" + old_verifier + "\"");
    auto client = Connect();
    ASSERT_TRUE(client);
    const json data{{"user_id", "u-ada"},
                    {"srp_verifier", kNewVerifier},
                    {"srp_salt", kNewSalt},
                    {"encrypted_aes_key", kAesKey},
                    {"encrypted_ntpassword", kNtPassword},
                    {"old_srp_verifier", old_verifier},
                    {"lang", "en"}};
    auto reply = client->Send("reset_user_password", data.dump());
    ASSERT_TRUE(reply) << reply.error().Message();
    json r = json::parse(reply->json);
    ASSERT_TRUE(r["success"].get<bool>()) << reply->json;
    ASSERT_TRUE(r["data"]["success"].get<bool>()) << "the directory refused the reset";
  }

  // A one-time code issued by the directory and checked through the agent.
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    auto regen = client->Send("user_regen_otp", json{{"user_id", "u-carol"}}.dump());
    ASSERT_TRUE(regen && regen->success);
    const std::string code = Control("GET", "/users?id=u-carol").value("otp", "");
    ASSERT_EQ(code.size(), 6u);
    secrets_.Add("one-time code", std::string_view(code), /*digits_only=*/true);
    auto verified =
        client->Send("user_verify_otp", json{{"user_id", "u-carol"}, {"otp", code}}.dump());
    ASSERT_TRUE(verified) << verified.error().Message();
    EXPECT_TRUE(json::parse(verified->json)["data"]["success"].get<bool>());
  }

  // The connections are closed; the agent's connection threads end right after.
  std::this_thread::sleep_for(Wait(1s));

  std::size_t bytes = 0, unreadable = 0;
  const auto hits = secrets_.ScanProcess(pid, &bytes, &unreadable);
  // The scan sees what the agent holds: the server address of its "domain" setting is found.
  SecretScanner known;
  known.AddExact("server address", server_);
  EXPECT_FALSE(known.ScanProcess(pid).empty()) << "the scan does not see the agent's memory";
  for (const auto& h : hits)
    ADD_FAILURE() << "secret found in the agent's memory: " << h.Describe();
  EXPECT_GT(bytes, 1u << 20) << "the agent's memory was not read";
  std::cout
      << fmt::format(
             "[memory scan] {} secrets (r key in Base64, encrypted_aes_key, encrypted_ntpassword, "
             "old_srp_verifier in its two record forms, one-time code): {} MiB of the agent's "
             "memory scanned ({} regions unreadable), {} hits\n",
             secrets_.Count(), bytes >> 20, unreadable, hits.size())
      << std::flush;
  StopAgentCleanly();
}

}  // namespace
}  // namespace q7::e2e
