// The non-copying JSON check against a full parser's verdict on the same texts.
#include "lib/base/json_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace q7 {
namespace {

TEST(JsonCheck, AgreesWithAFullParser) {
  // The two groups only sort the texts for the reader: the expected verdict comes from nlohmann's
  // accept, so a text filed in the wrong group still passes as long as both checkers agree.
  const std::string cases[] = {
      // well-formed
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "12.5e-3",
      "1E+2",
      "\"\"",
      " {\"a\" : [1, {\"b\":null}] } ",
      R"({"key":"a2V5+/=="})",
      R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      "[[[[[]]]]]",
      "{\"a\":{\"b\":{\"c\":[true,false]}}}",
      // malformed
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"a\nb\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xE0\x80\xAF\"",
      "{} {}",
      "[1] x",
      "'a'",
      "[1 2]",
      "{\"a\":}",
      "NaN",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJsonValue(c), nlohmann::json::accept(c)) << c;
  }
}

TEST(JsonCheck, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    // Gives balanced arrays, so depth 2 is "[[]]" and the text stays valid JSON at any depth from
    // 1 up.
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(IsJsonValue(nested(kMaxJsonDepth)));
  // This text is still well-formed, so only the depth limit can refuse it. That is why the bound
  // is tested apart from the comparison with the full parser, which knows nothing of
  // kMaxJsonDepth.
  EXPECT_FALSE(IsJsonValue(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(IsJsonValue(std::string(1'000'000, '[')));  // no stack overflow
}

}  // namespace
}  // namespace q7
