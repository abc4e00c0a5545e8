#include "lib/websocket/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace q7::websocket {
namespace {

using Env = std::map<std::string, std::string>;

Result<std::optional<ProxySpec>> For(const Env& env, std::string_view host,
                                     std::string_view port = "443") {
  return ProxyForHttps(host, port, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

// Which variables choose the proxy of an HTTPS connection, and which hosts NO_PROXY exempts.
TEST(ProxyForHttpsTest, VariablesAndNoProxy) {
  const struct {
    Env env;
    const char* host;
    const char* port;
    const char* proxy;  // "host:port" dialled, or "" for a direct connection
  } cases[] = {
      {{}, "dir.example.com", "443", ""},
      {{{"HTTPS_PROXY", "http://up:3128"}}, "dir.example.com", "443", "up:3128"},
      {{{"https_proxy", "http://low:3128"}}, "dir.example.com", "443", "low:3128"},
      {{{"HTTPS_PROXY", "http://up:3128"}, {"https_proxy", "http://low:3128"}},
       "dir.example.com",
       "443",
       "up:3128"},
      // An empty variable counts as unset.
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:3128"}},
       "dir.example.com",
       "443",
       "low:3128"},
      // Only the HTTPS variables name the proxy of an HTTPS connection.
      {{{"ALL_PROXY", "http://all:3128"}, {"all_proxy", "http://all:3128"}},
       "dir.example.com",
       "443",
       ""},
      {{{"HTTP_PROXY", "http://plain:3128"}, {"http_proxy", "http://plain:3128"}},
       "dir.example.com",
       "443",
       ""},
      // NO_PROXY, and no_proxy when NO_PROXY is unset or empty.
      {{{"HTTPS_PROXY", "http://up:3128"}, {"no_proxy", "example.com"}},
       "dir.example.com",
       "443",
       ""},
      {{{"HTTPS_PROXY", "http://up:3128"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}},
       "dir.example.com",
       "443",
       ""},
      {{{"HTTPS_PROXY", "http://up:3128"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "dir.example.com",
       "443",
       "up:3128"},
      // A bypassed host is never parsed for: an unusable proxy does not matter to it.
      {{{"HTTPS_PROXY", "socks5://up:1080"}, {"NO_PROXY", "*"}}, "dir.example.com", "443", ""},
  };
  for (const auto& c : cases) {
    auto got = For(c.env, c.host, c.port);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    const std::string dialled = *got ? (*got)->address.host + ":" + (*got)->address.port : "";
    EXPECT_EQ(dialled, c.proxy) << c.host << ":" << c.port << " with " << c.env.size()
                                << " variables";
  }
}

TEST(ProxyForHttpsTest, NoProxyEntries) {
  const struct {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool proxied;
  } cases[] = {
      {"", "dir.example.com", "443", true},
      {"*", "dir.example.com", "443", false},
      {"example.com", "dir.example.com", "443", false},
      {"example.com", "notexample.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"dir.example.com:8443", "dir.example.com", "443", true},
      {"dir.example.com:8443", "dir.example.com", "8443", false},
      {"10.0.0.1, localhost", "LOCALHOST", "443", false},
      {"10.0.0.1", "10.0.0.2", "443", true},
      // Entries that name no host match nothing, not every name ending in a dot.
      {"[]", "dir.example.com.", "443", true},
      {"[]:443, :443", "dir.example.com.", "443", true},
      {"[], [::1]", "::1", "443", false},
  };
  for (const auto& c : cases) {
    auto got =
        For({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", c.no_proxy}}, c.host, c.port);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.proxied) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(ProxyForHttpsTest, ProxyUrlForms) {
  auto with_user = For({{"HTTPS_PROXY", "http://user:secret@proxy.lan:8080/"}}, "dir.example.com");
  ASSERT_TRUE(with_user && *with_user);
  EXPECT_EQ((*with_user)->address.host, "proxy.lan");
  EXPECT_EQ((*with_user)->address.port, "8080");
  EXPECT_EQ((*with_user)->authorization, "Basic dXNlcjpzZWNyZXQ=");

  auto bare = For({{"HTTPS_PROXY", "[::1]"}}, "dir.example.com");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->address.host, "::1");
  EXPECT_EQ((*bare)->address.port, "80");
  EXPECT_EQ((*bare)->authorization, "");

  for (const char* bad :
       {"socks5://proxy:1080", "https://proxy:3128", "http://proxy:port", "http://:3128"}) {
    EXPECT_FALSE(For({{"HTTPS_PROXY", bad}}, "dir.example.com")) << bad;
  }
}

}  // namespace
}  // namespace q7::websocket
