// No secret in anything the agent writes: a workstation's life with the real agent (first run
// after installation, restart, approval, a directory user synchronised and signed in online
// and offline, an account activated with a one-time code, removal), then every file in the
// host root apart from the encrypted verifier store, and the agent's standard output and
// error, are searched for the test's secrets. The secrets come from where a real peer has them:
// the installation record (master key, key2), the host (the device's private key, as the agent
// reads it), the logon component (the password, the session key, the r key it is handed) and
// the directory (the one-time code). None is ever printed: a hit names the file, the secret and
// the offset.
#include <fmt/format.h>

#include <iostream>

#include "lib/base/base64.h"
#include "lib/crypto/key2.h"
#include "lib/logon/logon_client.h"
#include "sign/crypto/crypto.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/e2e/secret_scan.h"

namespace q7::e2e {
namespace {

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kNewPassword = "carol's first password";

// The scanner itself: a secret planted in each form is found, and only there.
TEST(SecretScannerTest, FindsAPlantedSecretInEveryFormAndNothingInCleanText) {
  const Bytes key = {0x8f, 0x01, 0x7e, 0xc3, 0x55, 0xa0, 0x19, 0xd2, 0x44, 0x6b, 0xe7, 0x30};
  const std::string b64 = Base64Encode(key);
  Bytes shifted = {0x41};
  shifted.insert(shifted.end(), key.begin(), key.end());
  const std::string inner = Base64Encode(shifted);  // the key one byte into a text
  std::string upper = HexEncode(key);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  SecretScanner scanner;
  scanner.Add("key", key);
  scanner.Add("code", std::string_view("482913"), /*digits_only=*/true);
  struct Case {
    std::string text;
    std::size_t hits;
    std::string form;
  };
  const Case cases[] = {
      {"msg=\"k=" + std::string(AsText(key)) + "\"", 1, "raw"},
      {"key " + HexEncode(key) + " end", 1, "hex"},
      {"KEY=" + upper, 1, "HEX"},
      {"{\"k\":\"" + b64 + "\"}", 1, "base64"},
      {"blob " + inner, 1, "base64"},
      {"your code is 482913.", 1, "raw"},
      {"time=1734264829134 and 1482913 are not the code", 0, ""},
      {"nothing here: " + HexEncode(Bytes{0x8f, 0x01, 0x7e}), 0, ""},
  };
  for (const auto& c : cases) {
    const auto hits = scanner.ScanText("f", c.text);
    ASSERT_EQ(hits.size(), c.hits) << c.form;
    if (c.hits > 0) {
      EXPECT_EQ(hits[0].form, c.form);
    }
  }

  // In a tree: the file and the offset are reported.
  platform::testing::TempHostRoot root("scan");
  fs::create_directories(root.Path() / "log");
  WriteAll(root.Path() / "log/clean.txt", "nothing secret");
  WriteAll(root.Path() / "log/leak.txt", "0123456789" + b64);
  WriteAll(root.Path() / "skipped.db", b64);
  std::size_t files = 0;
  const auto hits = scanner.ScanTree(
      root.Path(), [](const fs::path& p) { return p == "skipped.db"; }, &files);
  EXPECT_EQ(files, 2u);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Describe(), "log/leak.txt: key (base64) at offset 10");
}

class SecretScanTest : public AgentFixture {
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
    AddLocalAccount("helpdesk", true, false);
    Control("POST", "/users", DirectoryUser("u-ada", "ada", kPassword));
    json carol = DirectoryUser("u-carol", "carol", "unused");
    carol["userStatus"] = "PasswordPending";
    carol.erase("srpSalt");
    carol.erase("srpVerifier");
    Control("POST", "/users", carol);
  }

  std::string IssuedCode() {
    std::string code;
    Eventually([&] {
      code = Control("GET", "/users?id=u-carol").value("otp", "");
      return !code.empty();
    });
    return code;
  }

  SecretScanner secrets_;
};

TEST_F(SecretScanTest, NothingTheAgentWritesHoldsASecret) {
  // The installation record's keys, and the device's private key as the agent reads it.
  for (const char* name : {"masterKey", "key2"}) {
    auto key = Base64Decode(enrolment_[name].get<std::string>());
    ASSERT_TRUE(key);
    secrets_.Add(name == std::string("masterKey") ? "master key" : "key2", *key);
    SecureZero(*key);
  }
  ASSERT_TRUE(crypto::Init());
  auto private_key = crypto::GetPrivateKey();
  ASSERT_TRUE(private_key);
  secrets_.Add("private key", *private_key);
  SecureZero(*private_key);
  secrets_.Add("password", std::string_view(kPassword));
  secrets_.Add("new password", std::string_view(kNewPassword));

  // The first run after installation, the restart, the directory's approval.
  StartAgentKeepingOutput();
  ASSERT_TRUE(Eventually([&] { return Received("systemInfo") == 1; })) << ServiceLog();
  StopAgentCleanly();
  StartAgentKeepingOutput();
  ASSERT_TRUE(Eventually([&] {
    return Status() == "approved" && LogHas("Insert 'ada' into db done");
  })) << ServiceLog();

  // A sign-in by the logon component, in this process: its session key and the r key it is
  // handed.
  {
    auto client = logon::Client::Connect();
    ASSERT_TRUE(client) << client.error().Message();
    (*client)->ObserveSessionKey(
        [&](std::span<const std::uint8_t> k) { secrets_.Add("session key", k); });
    auto auth = (*client)->Auth("ada", kPassword);
    ASSERT_TRUE(auth && auth->success);
    auto reply = (*client)->Send("get_random_key", "{}");
    ASSERT_TRUE(reply && reply->success);
    json j = json::parse(reply->json);
    std::string r_text = j["data"].is_string() ? j["data"].get<std::string>() : std::string();
    if (j["data"].is_object()) {
      for (const auto& [k, v] : j["data"].items()) {
        if (v.is_string()) r_text = v.get<std::string>();
      }
    }
    auto r_key = Base64Decode(r_text);
    ASSERT_TRUE(r_key && r_key->size() >= 16) << "no r key in the reply";
    secrets_.Add("r key", *r_key);
    SecureZero(*r_key);
    SecureZero(r_text);
    std::string raw = reply->json;
    SecureZero(raw);
  }

  // An account activated with a one-time code the directory sends.
  {
    bp::opstream in;
    bp::child activate(Q7_LOGON, "activate", "--user", "carol", "--iterations",
                       std::to_string(kIterations), bp::env["Q7_HOST_ROOT"] = root_.Path().string(),
                       bp::std_in<in, bp::std_out> bp::null, bp::std_err > bp::null);
    const std::string code = IssuedCode();
    ASSERT_FALSE(code.empty());
    secrets_.Add("one-time code", std::string_view(code), /*digits_only=*/true);
    in << code << "\n" << kNewPassword << std::endl;
    in.pipe().close();
    activate.wait();
    EXPECT_EQ(activate.exit_code(), 0);
  }
  EXPECT_EQ(SignIn("carol", kNewPassword).status, 0);

  // Offline and back; then the directory removes the device.
  StopSimulator();
  ASSERT_TRUE(Eventually([&] { return LogHas("create connection failed: "); })) << ServiceLog();
  EXPECT_EQ(SignIn("ada", kPassword).status, 0);
  RestartSimulator();
  ASSERT_TRUE(Eventually([&] { return LogCount("Sync locally = false") >= 2; }, 20s))
      << ServiceLog();
  SetDirectoryStatus("removed");
  Push("notifyDevice", json{{"action", "remove"}});
  ASSERT_TRUE(Eventually([&] {
    return Status() == "removed" && !fs::exists(Data("data/verifier.db"));
  })) << ServiceLog();
  StopAgentCleanly();

  // Everything in the host root but the simulator's and the test's own files and the
  // encrypted store itself (already removed with the device).
  std::size_t files = 0;
  const auto hits = secrets_.ScanTree(
      root_.Path(),
      [](const fs::path& p) {
        const std::string first = p.begin()->string();
        return first == "sim" || first == "ca" || p == "logon.err" ||
               p.filename().string().starts_with("verifier.db");
      },
      &files);
  for (const auto& h : hits) ADD_FAILURE() << "secret found: " << h.Describe();
  EXPECT_GT(files, 10u);
  EXPECT_TRUE(fs::exists(AgentOutput() / "agent-stderr.txt"));
  EXPECT_TRUE(fs::exists(Data("log/stderr.txt")));
  std::cout << fmt::format(
                   "[secret scan] {} secrets (password x2, master key, key2, private key, "
                   "r key, session key, one-time code) in raw, hex, HEX and Base64 forms: "
                   "{} files of the host root and the agent's standard output and error "
                   "scanned, {} hits\n",
                   secrets_.Count(), files, hits.size())
            << std::flush;
}

}  // namespace
}  // namespace q7::e2e
