// The string to sign of the request-signing scheme shared by the agent and the server: which
// parts of an HTTP request are signed, the pseudo-fields "(method)", "(path)", "(host)",
// "(body)", and the optional "X-Q7-Sign-Headers" list. Stateless; a Request is used by one
// thread at a time (reading its body replaces the body).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace q7::sign::signature {

inline constexpr std::string_view kSignHeadersHeader = "X-Q7-Sign-Headers";

// A request body, read once from start to end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Fills `out` from the start; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// A body that yields fixed bytes.
std::unique_ptr<BodyReader> BodyOf(std::string bytes);

struct Url {
  std::string path;          // decoded
  std::string raw_path;      // as written (escaped); empty when it equals `path`
  std::string raw_query;     // without "?", undecoded
  bool force_query = false;  // a "?" with nothing after it

  std::string EscapedPath() const;
  // The escaped path ("/" when empty), then "?" and the raw query when there is one.
  std::string RequestURI() const;
};

// Splits a request target or a full URL ("wss://host:port/p?q") into its path and query.
// Fails on a bad percent escape in the path.
Result<Url> ParseUrl(std::string_view url);

struct Request {
  std::string method;
  Url url;
  std::string host;
  std::vector<std::pair<std::string, std::string>> header;  // in arrival order
  std::unique_ptr<BodyReader> body;                         // null: no body

  // The first value of the header field `name` (letter case ignored); empty when absent.
  std::string Header(std::string_view name) const;
};

using Resolver = std::function<Result<std::string>(std::string_view name, Request& req)>;

// The request's body read to its end; the body is replaced by one yielding the same bytes,
// so the request can still be sent. No body: empty.
Result<std::string> GetBody(Request& req);

// The string to sign (see the file comment).
Result<std::string> GetSignString(Request& req, const Resolver& resolver);

// The standard resolver of pseudo-fields; any other name fails with "Bad field <name>".
Result<std::string> GetSignFieldValueDefault(std::string_view name, Request& req);

}  // namespace q7::sign::signature
