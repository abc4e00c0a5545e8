/*
 * Checks the logon client end to end. The command-line tests start the real q7-logon through a
 * shell against a FakeAgent in this process and judge it by exit status, printed replies and how
 * the agent saw the connection end. The bad-input test holds Client objects itself, so it can send
 * raw frames past the client's framing. Both sides must agree on pipe name, host root and
 * iteration count; the DeriveX test needs no agent.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ipc/channel.h"
#include "lib/logon/logon_client.h"
#include "lib/srp/number.h"
#include "platform/host.h"
#include "platform/testing/temp_host_root.h"
#include "tools/q7-logon/testing/fake_agent.h"

namespace q7::logon {
namespace {

constexpr std::string_view kPipe = "svc";
const std::string kDelim(ipc::kFrameDelimiter);

// Makes one shell word: a quote inside closes the string, adds an escaped quote and reopens it, so
// it's becomes 'it'\''s'. Without it the shell would interpret the quotes in echo={"n":1}.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ProcessRun {
  int status = -1;
  std::vector<std::string> lines;  // stdout
  std::string err;                 // stderr
};

// The count of 1000 must equal FakeUser's default iterations, because the agent announces that
// number and the client derives its secret with it.
testing::FakeUser UserWith(std::string id, std::string_view password,
                           std::string status = "Active") {
  const std::string salt_hex = "c0ffee0123456789abcdef0011223344";
  auto salt = srp::Number::FromHex(salt_hex)->ToBytes();
  testing::FakeUser u;
  u.user_id = std::move(id);
  u.salt_hex = salt_hex;
  u.verifier_hex = *VerifierFor(password, salt, 1000);
  u.status = std::move(status);
  return u;
}

class LogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<testing::FakeAgent>(
        std::map<std::string, testing::FakeUser>{{"alice", UserWith("u-alice", "s3cret pass")},
                                                 {"dora", UserWith("u-dora", "pw", "Disabled")}});
    ASSERT_TRUE(agent_->Start(kPipe));
  }
  void TearDown() override { agent_->Stop(); }

  // Runs the real q7-logon against this host root.
  ProcessRun Logon(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::string cmd = Quote(Q7_LOGON_BIN);
    for (const auto& a : args) cmd += " " + Quote(a);
    const auto in = root_ / "stdin.txt";
    const auto err = root_ / "stderr.txt";
    // The temporary stream closes at the end of this statement, so the input is written out before
    // the shell opens the file.
    std::ofstream(in) << stdin_text;
    cmd += " <" + Quote(in.string()) + " 2>" + Quote(err.string());
    ProcessRun run;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return run;
    std::string out;
    char buf[4096];
    // Reads to the end of the output before pclose waits, so a child with much to print is not
    // left blocked on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) run.lines.push_back(l);
    std::ifstream e(err);
    run.err.assign(std::istreambuf_iterator<char>(e), {});
    return run;
  }

  std::vector<std::string> Base() {
    return {"--host-root", root_.string(), "--pipe", std::string(kPipe)};
  }

  // Declared before root_, which refers to its path, and before agent_, so the agent is destroyed
  // while the host root still exists.
  platform::testing::TempHostRoot host_{"logon"};
  const std::filesystem::path& root_ = host_.Path();
  std::unique_ptr<testing::FakeAgent> agent_;
};

TEST_F(LogonTest, SignsInThenExchangesSealedFrames) {
  auto args = Base();
  args.insert(args.end(), {"--user", "alice", "--password-stdin", R"(echo={"n":1})",
                           R"(secure_echo={"s":"x"})"});
  ProcessRun run = Logon(args, "s3cret pass\n");
  ASSERT_EQ(run.status, 0) << run.err;
  // Four handshake replies (salt, server public value, server proof, final success), then one for
  // each of the two actions.
  ASSERT_EQ(run.lines.size(), 6u) << run.err;
  auto first = nlohmann::json::parse(run.lines[0]);
  EXPECT_EQ(first["user_id"], "u-alice");
  EXPECT_EQ(first["hash_meta"], "iterations=1000");
  EXPECT_EQ(first["error"], (nlohmann::json{{"code", 0}, {"reason", ""}}));
  EXPECT_EQ(run.lines[3], R"({"success":true,"error":{"code":0,"reason":""}})");
  // The agent answers "secure_echo" only on an authenticated connection, and would have
  // dropped the connection had the client's frames not opened under the session key.
  EXPECT_EQ(run.lines[4], R"({"success":true,"data":{"n":1}})");
  EXPECT_EQ(run.lines[5], R"({"success":true,"data":{"s":"x"}})");
  // The agent records the end on a thread of its own, so the test waits for the entry instead of
  // reading it at once.
  EXPECT_EQ(agent_->WaitOutcomes(1), std::vector<std::string>{"closed by client"});
}

TEST_F(LogonTest, ExitsWithTheErrorCodeOfAFailedReply) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string password;
    int status;
    std::string reason;
  };
  // Each status is the error code of the failed reply. The disabled user gives the right password
  // and still gets 8, because the agent checks the status before any proof. The last two cases
  // have no --user, so they skip the handshake.
  const Case cases[] = {
      {"wrong password", {"--user", "alice", "--password-stdin"}, "nope\n", 3, "challenge failed"},
      {"unknown user", {"--user", "mallory"}, "x\n", 5, "request server failed"},
      {"disabled user", {"--user", "dora"}, "pw\n", 8, "user disabled"},
      {"needs auth", {"secure_echo"}, "", 4, "auth required"},
      {"unknown action", {"nothing_here"}, "", 2, "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = Base();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessRun run = Logon(args, c.password);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(fmt::format("code {}, reason \"{}\"", c.status, c.reason)),
              std::string::npos)
        << run.err;
    // The failing reply is printed before the program exits, so it comes last even after
    // successful handshake steps: a wrong password fails on the third reply.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines.back().find(c.reason), std::string::npos);
  }
  // Nobody listens on this pipe, so there is no reply to take a code from and the status is 20,
  // outside the reply codes 1 to 10.
  ProcessRun no_agent = Logon({"--host-root", root_.string(), "--pipe", "nobody-listens", "echo"});
  EXPECT_EQ(no_agent.status, 20);
}

TEST_F(LogonTest, VerifierCommandMakesVerifiersTheAgentAccepts) {
  ProcessRun run =
      Logon({"verifier", "--user-id", "u-carol", "--password-stdin", "--iterations", "2000"},
            "horse battery\n");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 1u);
  auto v = nlohmann::json::parse(run.lines[0]);
  ASSERT_EQ(v.size(), 2u);
  const std::string salt = v["srpSalt"], verifier = v["srpVerifier"];
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(srp::Number::FromHex(verifier).has_value());
  // The same password must get another salt on the next run; with a fixed salt, equal passwords
  // would share a verifier at equal iteration counts.
  ProcessRun again = Logon({"verifier", "--user-id", "u-carol"}, "horse battery\n");
  EXPECT_NE(nlohmann::json::parse(again.lines.at(0))["srpSalt"], salt);

  // The fixture's agent must give up the pipe name before the second one listens on it. TearDown's
  // later Stop then returns at once.
  agent_->Stop();
  // 2000 repeats the --iterations given above; with the default of 1000 the client would derive a
  // different secret and fail the proof.
  testing::FakeAgent agent({{"carol", {"u-carol", salt, verifier, "Active", 2000}}});
  ASSERT_TRUE(agent.Start(kPipe));
  auto args = Base();
  args.insert(args.end(), {"--user", "carol", "secure_echo"});
  ProcessRun signin = Logon(args, "horse battery\n");
  EXPECT_EQ(signin.status, 0) << signin.err;
  EXPECT_NE(Logon({"verifier", "--user-id", "x", "--iterations", "0"}, "p\n").status, 0);
}

// Writes raw bytes as one frame, bypassing the client's own framing and sealing.
void RawFrame(Client& c, std::string_view payload) {
  std::string frame = std::string(payload) + kDelim;
  ASSERT_TRUE(c.Connection().Write(
      std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())));
}

// Blocks until the agent replies or closes. A reply and a read error both give false.
bool ClosedByAgent(Client& c) {
  auto r = c.Channel().Read();
  return r && !*r;  // end of stream, no reply
}

TEST_F(LogonTest, BadInputEndsOnlyItsOwnConnection) {
  auto good = Client::Connect(kPipe);
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->Auth("alice", "s3cret pass").value().success);

  // Garbage in plain text is answered and the connection stays.
  auto plain = Client::Connect(kPipe);
  ASSERT_TRUE(plain);
  auto garbage = (*plain)->Exchange("\x01not json");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->code, 2);
  EXPECT_EQ(garbage->reason, "invalid request");
  EXPECT_TRUE((*plain)->Send("echo", "[1]").value().success);

  // An oversize frame ends the connection.
  auto big = Client::Connect(kPipe);
  ASSERT_TRUE(big);
  RawFrame(**big, std::string(ipc::kMaxFrameBuffer, 'a'));
  // The agent records an outcome before it closes the connection, so waiting for the end here
  // fixes this one as entry 0.
  EXPECT_TRUE(ClosedByAgent(**big));

  // On sealed connections: a box under another key, and a box too short to hold nonce and tag.
  for (std::string_view kind : {"wrong key", "truncated"}) {
    SCOPED_TRACE(kind);
    auto sealed = Client::Connect(kPipe);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE((*sealed)->Auth("alice", "s3cret pass").value().success);
    std::vector<std::uint8_t> other(32, 9);
    auto wrong = ipc::NewEncryptedChannel(other);
    // Write on a bare channel returns the sealed text without sending it; RawFrame then puts it on
    // the authenticated connection.
    std::string box = *(*wrong)->Write(R"({"action":"echo","data":{}})");
    RawFrame(**sealed, kind == "wrong key" ? box : box.substr(0, 27));
    EXPECT_TRUE(ClosedByAgent(**sealed));
  }

  // good and plain are still open and add no entry, so the three are the oversize frame and the
  // two bad boxes, in that order.
  auto outcomes = agent_->WaitOutcomes(3);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], "closed unexpectedly (frame too long)");
  for (int i : {1, 2})
    EXPECT_TRUE(outcomes[i].starts_with("closed unexpectedly (failed to decrypt"));

  // The other connections carry on.
  auto after = (*good)->Send("secure_echo", R"("still here")");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->json, R"({"success":true,"data":"still here"})");
  EXPECT_TRUE((*plain)->Send("echo", "2").value().success);
}

TEST(DeriveX, FollowsTheHashParameters) {
  const std::uint8_t salt[] = {1, 2, 3};
  auto x = DeriveX("pbkdf2-sha256", "iterations=1", "pw", salt);
  ASSERT_TRUE(x);
  EXPECT_GT(x->BitLength(), 0);
  EXPECT_FALSE(*DeriveX("pbkdf2-sha256", "iterations=2", "pw", salt) == *x);
  // Each pair breaks one rule: unknown hash, zero count, text after the number, unknown parameter,
  // count too large. Each must give an error, not a default.
  for (auto [type, meta] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"sha1", "iterations=1"},
           {"pbkdf2-sha256", "iterations=0"},
           {"pbkdf2-sha256", "iterations=1x"},
           {"pbkdf2-sha256", "rounds=5"},
           {"pbkdf2-sha256", "iterations=99999999"}}) {
    EXPECT_FALSE(DeriveX(type, meta, "pw", salt)) << type << " " << meta;
  }
}

}  // namespace
}  // namespace q7::logon
