// Addresses and proxies as the agent's outgoing connections read them: a "host[:port]" text
// split into host and port, an HTTP proxy URL, the NO_PROXY list, and ProxyForHttps, the one
// proxy rule of the directory connection and the installer download, so both reach the
// network the same way. Pure functions apart from reading the environment; any thread.
#pragma once

#include <functional>
#include <optional>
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

// Reads one environment variable: its value, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;
// The process's own environment.
const char* ProcessEnv(const char* name);

// The proxy of an HTTPS connection to `host`:`port` as the standard variables name it:
// HTTPS_PROXY (https_proxy when that is unset or empty), unless NO_PROXY (no_proxy likewise)
// lists the host. Other variables (ALL_PROXY, HTTP_PROXY) are not read. nullopt for a direct
// connection; an error when the proxy URL cannot be used (ParseProxy's errors).
Result<std::optional<ProxySpec>> ProxyForHttps(std::string_view host, std::string_view port,
                                               const EnvLookup& env = ProcessEnv);

}  // namespace q7::websocket
