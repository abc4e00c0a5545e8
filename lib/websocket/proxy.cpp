#include "lib/websocket/proxy.h"

#include <cstdlib>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"

namespace q7::websocket {
namespace {

// The value of the upper-case variable, else of the lower-case one; an empty value counts as
// unset.
std::string Variable(const EnvLookup& env, const char* upper, const char* lower) {
  if (const char* v = env(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = env(lower); v != nullptr && *v != '\0') return v;
  return {};
}

}  // namespace

const char* ProcessEnv(const char* name) { return std::getenv(name); }

// "name", "name:port", "[v6]" or "[v6]:port".
Result<HostPort> SplitHostPort(std::string_view s, std::string_view default_port) {
  HostPort hp;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return Errorf("missing ']' in address {}", s);
    hp.host = std::string(s.substr(1, close - 1));
    const auto rest = s.substr(close + 1);
    if (rest.empty()) {
      hp.port = default_port;
    } else if (rest.front() == ':') {
      hp.port = std::string(rest.substr(1));
    } else {
      return Errorf("bad address {}", s);
    }
  } else {
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos && s.find(':') == colon) {
      hp.host = std::string(s.substr(0, colon));
      hp.port = std::string(s.substr(colon + 1));
    } else {
      hp.host = std::string(s);
      hp.port = default_port;
    }
  }
  if (hp.host.empty()) return Errorf("missing host in address {}", s);
  if (hp.port.empty() || hp.port.find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("bad port in address {}", s);
  }
  return hp;
}

Result<ProxySpec> ParseProxy(std::string_view url) {
  ProxySpec parsed;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string name = AsciiLower(url.substr(0, scheme));
    if (name != "http") return Errorf("unsupported proxy scheme \"{}\"", name);
    url = url.substr(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = url.substr(0, at);
    parsed.authorization = "Basic " + Base64Encode(AsBytes(userinfo));
    url = url.substr(at + 1);
  }
  auto hp = SplitHostPort(url, "80");
  if (!hp) return Wrapf(hp.error(), "bad proxy address: {}", hp.error());
  parsed.address = *hp;
  return parsed;
}

bool NoProxyMatches(std::string_view host, std::string_view port, std::string_view list) {
  const std::string h = AsciiLower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = AsciiLower(list.substr(start, end - start));
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may carry a port; it then matches only that port.
    std::string entry_host = entry;
    if (auto hp = SplitHostPort(entry, ""); hp && !hp->port.empty()) {
      if (hp->port != port) continue;
      entry_host = hp->host;
    } else if (!entry.empty() && entry.front() == '[') {
      entry_host = entry.substr(1, entry.find(']') - 1);
    }
    if (entry_host.empty()) continue;  // "[]", "[]:443", ":443" name no host
    if (entry_host.front() == '.') {
      if (h.size() > entry_host.size() && h.ends_with(entry_host)) return true;
      if (h == entry_host.substr(1)) return true;
      continue;
    }
    if (h == entry_host) return true;
    if (h.size() > entry_host.size() && h.ends_with(entry_host) &&
        h[h.size() - entry_host.size() - 1] == '.') {
      return true;  // a name covers its sub-domains
    }
  }
  return false;
}

Result<std::optional<ProxySpec>> ProxyForHttps(std::string_view host, std::string_view port,
                                               const EnvLookup& env) {
  const std::string url = Variable(env, "HTTPS_PROXY", "https_proxy");
  if (url.empty()) return std::nullopt;
  if (NoProxyMatches(host, port, Variable(env, "NO_PROXY", "no_proxy"))) return std::nullopt;
  auto parsed = ParseProxy(url);
  if (!parsed) return parsed.error();
  return std::optional<ProxySpec>(std::move(*parsed));
}

}  // namespace q7::websocket
