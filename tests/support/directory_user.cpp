/*
 * Starts the logon tool as a child process, hands it the password on standard input, reads back
 * one line of JSON and builds the user record around the salt and verifier found there.
 */
#include "tests/support/directory_user.h"

#include <gtest/gtest.h>

#include <boost/process.hpp>

namespace q7::testing {

nlohmann::json ActiveDirectoryUser(const std::filesystem::path& q7_logon,
                                   const std::filesystem::path& host_root, std::string_view tenant,
                                   int iterations, const std::string& id, const std::string& name,
                                   const std::string& password) {
  namespace bp = boost::process;
  bp::opstream in;
  bp::ipstream out;
  bp::child made(q7_logon.string(), "verifier", "--user-id", id, "--password-stdin", "--iterations",
                 std::to_string(iterations), bp::env["Q7_HOST_ROOT"] = host_root.string(),
                 bp::std_in<in, bp::std_out> out);
  in << password << std::endl;
  // Ends the child's input, so a read past the password line meets end of file instead of waiting.
  in.pipe().close();
  std::string line;
  std::getline(out, line);
  made.wait();
  EXPECT_EQ(made.exit_code(), 0);
  // The exit code check above does not stop the function, so an empty or malformed line throws
  // here.
  const nlohmann::json v = nlohmann::json::parse(line);
  // hashMeta repeats the count given to the tool, for example "iterations=1000" for 1000, so it
  // matches the verifier.
  return nlohmann::json{{"tenant", tenant},
                        {"id", id},
                        {"username", name},
                        {"displayName", "Ada Lovelace"},
                        {"hashType", "pbkdf2-sha256"},
                        {"hashMeta", "iterations=" + std::to_string(iterations)},
                        {"srpSalt", v["srpSalt"]},
                        {"srpVerifier", v["srpVerifier"]},
                        {"userStatus", "Active"},
                        {"privilege", "general"},
                        {"version", 1}};
}

}  // namespace q7::testing
