// Addresses and proxies as the agent's outgoing connections read them: a "host[:port]" text
// split into host and port, an HTTP proxy URL from the standard environment variables, and the
// NO_PROXY list. Shared by the directory connection and the installer download, so both reach
// the network the same way. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace q7::websocket {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "name", "name:port", "[v6]" or "[v6]:port"; `default_port` when none is given.
Result<HostPort> SplitHostPort(std::string_view s, std::string_view default_port);

struct ProxySpec {
  HostPort address;
  std::string authorization;  // "Basic ..." or empty
};

// An "http://[user:password@]host[:port]" proxy URL (the scheme may be left out; port 80 by
// default). Other schemes are refused.
Result<ProxySpec> ParseProxy(std::string_view url);

// Whether the NO_PROXY `list` names `host` ("*", a name and its sub-domains, a ".suffix" or an
// address, each optionally with ":port", which then matches only that port).
bool NoProxyMatches(std::string_view host, std::string_view port, std::string_view list);

}  // namespace q7::websocket
