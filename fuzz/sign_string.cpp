// The string to sign of a connection request, chosen by "X-Q7-Sign-Headers" (the server
// reads that list from what a client sent), and the request-target split it rests on.
// Input, by lines: the header list, the request target, the method, the host, one more
// header "name:value", then the body. Properties: the string is the same when asked for
// twice (reading the body must not consume it), the request target of a parsed URL parses
// to the same target, and the UTF-8 decoding of header names covers every byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "sign/headers/headers.h"
#include "sign/signature/signature.h"

namespace {

// The first `n - 1` lines, then the rest as the last part.
std::vector<std::string_view> Split(std::string_view text, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  parts.push_back(text);
  parts.resize(n);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace sig = q7::sign::signature;
  using q7::fuzz::Check;
  const auto parts = Split({reinterpret_cast<const char*>(bytes), size}, 6);

  // Header-name decoding: widths cover the text exactly.
  std::size_t i = 0;
  while (i < parts[0].size()) {
    std::size_t w = 0;
    (void)q7::sign::headers::DecodeUtf8At(parts[0], i, w);
    Check(w >= 1 && i + w <= parts[0].size());
    i += w;
  }

  auto url = sig::ParseUrl(parts[1]);
  if (url) {
    const std::string target = url->RequestURI();
    auto again = sig::ParseUrl(target);
    Check(again.has_value() && again->RequestURI() == target);
  }

  sig::Request req;
  req.method = std::string(parts[2]);
  if (url) req.url = *url;
  req.host = std::string(parts[3]);
  req.header.emplace_back(std::string(sig::kSignHeadersHeader), std::string(parts[0]));
  const std::size_t colon = parts[4].find(':');
  if (colon != std::string_view::npos) {
    req.header.emplace_back(std::string(parts[4].substr(0, colon)),
                            std::string(parts[4].substr(colon + 1)));
  }
  req.header.emplace_back("Date", "Tue, 15 Dec 2026 09:00:00 GMT");
  req.body = sig::BodyOf(std::string(parts[5]));

  auto first = sig::GetSignString(req, sig::GetSignFieldValueDefault);
  auto second = sig::GetSignString(req, sig::GetSignFieldValueDefault);
  Check(first.has_value() == second.has_value());
  if (first) Check(*first == *second);
  auto body = sig::GetBody(req);
  Check(body.has_value() && *body == parts[5]);
  return 0;
}
