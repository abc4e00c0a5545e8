/*
 * Checks the string to sign against exact expected texts, in the default form and in the form
 * chosen by the list header. The signing tests build a request with Make, pass it to GetSignString
 * with the default resolver and compare the whole result, spaces included. Failures are matched by
 * their message. The URL cases call ParseUrl directly.
 */
#include "sign/signature/signature.h"

#include <gtest/gtest.h>

namespace q7::sign::signature {
namespace {

// The host is fixed rather than taken from `url`, so "(host)" gives "dir.example:8443" for every
// request made here. The body stays null until a test sets one.
Request Make(std::string url, std::vector<std::pair<std::string, std::string>> header = {}) {
  Request r;
  r.method = "GET";
  auto u = ParseUrl(url);
  EXPECT_TRUE(u);
  r.url = *u;
  r.host = "dir.example:8443";
  r.header = std::move(header);
  return r;
}

TEST(SignStringTest, WithoutListSignsMethodPathQueryAndBody) {
  auto agent = Make("wss://dir.example:8443/ws/v1/websocket");
  auto s = GetSignString(agent, GetSignFieldValueDefault);
  ASSERT_TRUE(s);
  // The query and the body are empty but their separators stay, hence two spaces at the end.
  EXPECT_EQ(*s, "GET /ws/v1/websocket  ");

  auto r = Make("/a%20b/c?x=%41&y=2");
  r.method = "POST";
  r.body = BodyOf("payload");
  s = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "POST /a b/c x=%41&y=2 payload");  // decoded path, raw query
  // The body is still there to be sent.
  auto again = GetBody(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "payload");
}

// An absent header still takes its place: "(method) X-Absent (path)" gives "GET", an empty value
// and the target, so two spaces stand between them. With two X-Trace fields the first value, t1,
// is used.
TEST(SignStringTest, ListedFieldsInOrder) {
  const struct {
    const char* list;
    const char* want;
  } cases[] = {
      {"(method) (path) X-Trace", "GET /a%20b?q=1 t1"},
      {"(method),(path),x-trace", "GET /a%20b?q=1 t1"},
      {" ,; (host)\t(method) ", "dir.example:8443 GET"},
      {"(method) X-Absent (path)", "GET  /a%20b?q=1"},
      {"X-Trace,,X-Trace", "t1 t1"},
      {"X-\xC3\xA9t\xC3\xA9", "unicode"},  // letters outside ASCII belong to the name
      {"(body) (method)", "data GET"},
  };
  for (const auto& c : cases) {
    auto r = Make("/a%20b?q=1", {{"X-Trace", "t1"},
                                 {"x-trace", "t2"},
                                 {"X-\xC3\xA9t\xC3\xA9", "unicode"},
                                 {"X-Q7-Sign-Headers", c.list}});
    r.body = BodyOf("data");
    auto s = GetSignString(r, GetSignFieldValueDefault);
    ASSERT_TRUE(s) << c.list << ": " << s.error().Message();
    EXPECT_EQ(*s, c.want) << c.list;
  }
}

// A list of nothing but separators is an error; it does not fall back to the default form.
TEST(SignStringTest, ListErrors) {
  auto r = Make("/p", {{"X-Q7-Sign-Headers", " , ;"}});
  auto s = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "No available field in X-Q7-Sign-Headers:  , ;");

  r = Make("/p", {{"X-Q7-Sign-Headers", "(method) (scheme)"}});
  s = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Bad field (scheme)");

  // A body that fails to read fails the signing.
  struct Broken : BodyReader {
    Result<std::size_t> Read(std::span<char>) override { return Error("disk gone"); }
  };
  // Without a list the default form reads the body, so the reader's own error comes back from the
  // signing.
  r = Make("/p");
  r.body = std::make_unique<Broken>();
  s = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "disk gone");
}

TEST(SignStringTest, RequestUriAndUrlParsing) {
  const struct {
    const char* url;
    const char* path;
    const char* query;
    const char* uri;
  } cases[] = {
      {"wss://h/ws/v1/websocket", "/ws/v1/websocket", "", "/ws/v1/websocket"},
      {"https://h", "", "", "/"},
      {"https://h?x", "", "x", "/?x"},
      {"/p?", "/p", "", "/p?"},
      {"/a%2Fb?k=v#frag", "/a/b", "k=v", "/a%2Fb?k=v"},
      // A "://" inside the target is no scheme: the whole target is what gets signed.
      {"/admin?next=wss://h/ws", "/admin", "next=wss://h/ws", "/admin?next=wss://h/ws"},
      {"/a/http://b/c", "/a/http://b/c", "", "/a/http://b/c"},
      {"wss://h:1/p?u=https://x/y", "/p", "u=https://x/y", "/p?u=https://x/y"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
    EXPECT_EQ(u->raw_query, c.query) << c.url;
    EXPECT_EQ(u->RequestURI(), c.uri) << c.url;
  }
  // Both escapes are refused: "zz" is not hexadecimal, and "%2" ends before its second digit.
  EXPECT_FALSE(ParseUrl("/bad%zz"));
  EXPECT_FALSE(ParseUrl("/bad%2"));
}

}  // namespace
}  // namespace q7::sign::signature
