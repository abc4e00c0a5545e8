// The q7-host tool as a real process on a temporary host root: what an operator types and sees.
#include <gtest/gtest.h>

#include <boost/process.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/temp_host_root.h"

namespace q7::host_tool {
namespace {

namespace bp = boost::process;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Host(const fs::path& root, const std::vector<std::string>& args) {
  const fs::path out = root / "out.txt", err = root / "err.txt";
  const int code =
      bp::system(Q7_HOST_BINARY, bp::args(args), bp::env["Q7_HOST_ROOT"] = root.string(),
                 bp::std_out > out.string(), bp::std_err > err.string(), bp::std_in < bp::null);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {code, slurp(out), slurp(err)};
}

// A second account whose name differs from an existing one only in letter case is refused, in
// every script that has letter case, and the machine keeps the one account.
TEST(HostToolAccounts, AddRefusesANameThatDiffersOnlyInCase) {
  platform::testing::TempHostRoot root("q7host");
  const struct {
    const char* script;
    const char* first;
    const char* second;
  } cases[] = {
      {"Latin", "Olivia", "OLIVIA"},
      {"Latin Extended-B", "Ștefan", "ștefan"},
      {"Greek with tonos", "Άρης", "άρης"},
      {"Greek Extended", "Ἀλέξης", "ἀλέξης"},
      {"Cyrillic", "Жанна", "жанна"},
      {"Armenian", "Արամ", "արամ"},
      {"Georgian", "ᲒᲘᲝᲠᲒᲘ", "გიორგი"},
      {"Cherokee", "ꮳꮃꭹ", "ᏣᎳᎩ"},
  };
  for (const auto& c : cases) {
    const Outcome first = Host(root.Path(), {"accounts", "add", c.first});
    ASSERT_EQ(first.code, 0) << c.script << ": " << first.err;
    const Outcome second = Host(root.Path(), {"accounts", "add", c.second});
    EXPECT_NE(second.code, 0) << c.script;
    EXPECT_NE(second.err.find("already exists"), std::string::npos)
        << c.script << ": " << second.err;
    // The existing account answers to either spelling and keeps its own.
    const Outcome show = Host(root.Path(), {"accounts", "show", c.second});
    ASSERT_EQ(show.code, 0) << c.script << ": " << show.err;
    EXPECT_NE(show.out.find(std::string("name: ") + c.first + "\n"), std::string::npos)
        << c.script << ": " << show.out;
  }
  // Names that only look alike stay distinct accounts.
  EXPECT_EQ(Host(root.Path(), {"accounts", "add", "straße"}).code, 0);
  EXPECT_EQ(Host(root.Path(), {"accounts", "add", "STRASSE"}).code, 0);
}

}  // namespace
}  // namespace q7::host_tool
