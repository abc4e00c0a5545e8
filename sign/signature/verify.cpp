/*
 * Builds the string to sign from a request. ParseUrl keeps the path both decoded and as written,
 * since the default form signs the decoded path while "(path)" signs the escaped one with its
 * query. GetSignString uses the default form when the list header is absent or empty; otherwise
 * names starting with "(" go to the resolver and the others to the header lookup. Reading a body
 * consumes it, so GetBody puts an equal one back and "(body)" can be listed twice.
 */
#include <cstring>

#include "lib/base/bytes.h"
#include "lib/base/unicode.h"
#include "sign/headers/headers.h"
#include "sign/signature/signature.h"

namespace q7::sign::signature {
namespace {

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // `pos_` never passes the size, so the subtraction cannot wrap. Once all bytes are out, `n` is
    // 0, which GetBody takes as the end.
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Splits the "X-Q7-Sign-Headers" value into names: every character that is neither a letter,
// a number, "-", "(" nor ")" separates; empty names are dropped.
std::vector<std::string> SplitNames(std::string_view value) {
  std::vector<std::string> names;
  std::string current;
  // An invalid byte decodes as U+FFFD with width 1, so it separates names and the loop still moves
  // on.
  for (std::size_t i = 0, w = 0; i < value.size(); i += w) {
    const char32_t c = headers::DecodeUtf8At(value, i, w);
    if (IsLetterOrNumber(c) || c == U'-' || c == U'(' || c == U')') {
      current.append(value.substr(i, w));
    } else if (!current.empty()) {
      names.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next name begins.
      current.clear();
    }
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<BodyReader> BodyOf(std::string bytes) {
  return std::make_unique<StringBody>(std::move(bytes));
}

std::string Url::EscapedPath() const { return raw_path.empty() ? path : raw_path; }

std::string Url::RequestURI() const {
  std::string uri = EscapedPath();
  if (uri.empty()) uri.push_back('/');
  if (force_query || !raw_query.empty()) {
    uri += '?';
    uri += raw_query;
  }
  return uri;
}

Result<Url> ParseUrl(std::string_view url) {
  // Drop "scheme://authority" when the text starts with one; a request target starts with
  // "/". A "://" later on (in the path or the query) is part of the target: taking it for a
  // scheme would sign a different path than the one requested.
  if (const auto scheme = url.find("://");
      scheme != std::string_view::npos && IsScheme(url.substr(0, scheme))) {
    const auto rest = url.substr(scheme + 3);
    const auto slash = rest.find_first_of("/?#");
    url = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The fragment is cut before the query is looked for, so a "?" after "#" starts no query.
  if (const auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  Url u;
  std::string_view raw_path = url;
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    raw_path = url.substr(0, q);
    u.raw_query = std::string(url.substr(q + 1));
    // Lets RequestURI give "/p?" back unchanged; the empty query alone would lose the "?".
    u.force_query = u.raw_query.empty();
  }
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      u.path += raw_path[i];
      continue;
    }
    // Two characters must follow the "%". In "/bad%2" `i` is 4 and `i + 2` equals the size, 6, so
    // the escape is refused.
    const auto escaped =
        i + 2 < raw_path.size() ? HexDecode(raw_path.substr(i + 1, 2)) : std::nullopt;
    if (!escaped) {
      return Errorf("invalid URL escape \"{}\"",
                    raw_path.substr(i, std::min<std::size_t>(3, raw_path.size() - i)));
    }
    u.path += static_cast<char>(escaped->front());
    i += 2;
  }
  // An escape turns three characters into one, so the two differ exactly when the path held one:
  // "/a%2Fb" decodes to "/a/b" and keeps its written form here.
  if (u.path != raw_path) u.raw_path = std::string(raw_path);
  return u;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : header) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

Result<std::string> GetBody(Request& req) {
  if (!req.body) return std::string();
  std::string bytes;
  char chunk[4096];
  for (;;) {
    auto n = req.body->Read(chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  req.body = BodyOf(bytes);
  return bytes;
}

Result<std::string> GetSignString(Request& req, const Resolver& resolver) {
  const std::string list = req.Header(kSignHeadersHeader);
  if (!list.empty()) {
    std::string out;
    for (const auto& name : SplitNames(list)) {
      if (name.front() == '(') {
        auto v = resolver(name, req);
        if (!v) return v.error();
        out += *v;
      } else {
        out += req.Header(name);
      }
      out += ' ';
    }
    // Every name adds at least its trailing space, so `out` is empty only when the list held no
    // name.
    if (out.empty()) return Errorf("No available field in {}: {}", kSignHeadersHeader, list);
    out.pop_back();
    return out;
  }
  auto body = GetBody(req);
  if (!body) return body.error();
  return fmt::format("{} {} {} {}", req.method, req.url.path, req.url.raw_query, *body);
}

Result<std::string> GetSignFieldValueDefault(std::string_view name, Request& req) {
  if (name == "(method)") return req.method;
  if (name == "(path)") return req.url.RequestURI();
  if (name == "(host)") return req.host;
  if (name == "(body)") return GetBody(req);
  return Errorf("Bad field {}", name);
}

}  // namespace q7::sign::signature
