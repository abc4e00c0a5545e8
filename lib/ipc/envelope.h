// The JSON envelopes of the service pipe, its error-code table, and the route table that maps
// an action name to its handler and preconditions. Envelopes are plain values; a Router is
// filled once when a listener is created and only read afterwards, from any connection thread.
// JSON values a handler produces or receives travel as raw JSON text, so this header stays
// free of JSON libraries.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace q7::ipc {

// Error codes of ErrorResult and of the "error" object of handshake replies (0 = no error).
enum ErrorCode : int {
  kCodeNone = 0,
  kCodeInternal = 1,         // internal failure, or a failed call not listed below
  kCodeBadRequest = 2,       // malformed request or unmet precondition
  kCodeChallengeFailed = 3,  // the peer's SRP proof did not match
  kCodeAuthRequired = 4,     // the action needs an authenticated connection
  kCodeUserRefused = 5,      // the user is refused or invalid
  kCodeUnavailable = 6,      // server or local store not available, or timed out
  kCodeUnknownStatus = 7,    // user status the handshake does not know
  kCodeUserDisabled = 8,
  kCodeUserStaged = 9,
  kCodePasswordPending = 10,
};

// Fixed reasons used by more than one piece.
inline constexpr std::string_view kReasonInvalidRequest = "invalid request";
inline constexpr std::string_view kReasonOtpNotVerified = "otp not verified";
inline constexpr std::string_view kReasonAuthRequired = "auth required";
inline constexpr std::string_view kReasonEncodeFailed = "encode response failed";
inline constexpr std::string_view kReasonWriteFailed = "write response failed";
inline constexpr std::string_view kReasonParseRequestFailed = "parse request failed";
inline constexpr std::string_view kReasonReadRequestFailed = "read request failed";
inline constexpr std::string_view kReasonRequestServerFailed = "request server failed";

// {"action", "data"}: "data" is kept as its raw JSON text (empty when absent).
struct Request {
  std::string action;
  std::string data;
};

// Strict JSON: anything but one object with a string "action" (keys matched without regard
// to case, unknown keys ignored) is an error.
Result<Request> ParseRequest(std::string_view frame);
// `data` is raw JSON text; empty means null.
Result<std::string> EncodeRequest(std::string_view action, std::string_view data);

// {"code", "reason"}: the "data" of a failed action reply.
struct ErrorResult {
  int code = 0;
  std::string reason;
  std::string ToJson() const;
};

// {"success", "data"}: every reply to an action request. `data` is raw JSON text (the
// action's record, an ErrorResult, {} or null); empty means null.
struct Response {
  bool success = false;
  std::string data;
  void SetData(bool ok, std::string json) {
    success = ok;
    data = std::move(json);
  }
};

// A Response with a false "success" and ErrorResult {code, reason} in "data".
Response ErrorResponse(int code, std::string_view reason);
// Fails with "json: ..." when `data` is not one JSON value.
Result<std::string> EncodeResponse(const Response& r);

// The "error" object of a handshake reply: code 0 and an empty reason on success.
struct HandleError {
  int code = 0;
  std::string reason;
};

// How SetError classifies an error by identity: the first sentinel found in the error's
// cause chain gives the code; any other error gives 1.
using ErrorCodeTable = std::span<const std::pair<Error, int>>;

// {"success", "error": {"code", "reason"}, ...}: the base of every handshake reply. A step's
// own keys follow "error" in the order they are set.
struct ResponseWithError {
  bool success = false;
  HandleError error;
  std::vector<std::pair<std::string, std::string>> fields;  // key, raw JSON text

  void SetErrorCode(int code, std::string reason);
  // Code from the identity of `err` (see ErrorCodeTable), 0 when there is no error.
  void SetError(const std::optional<Error>& err, std::string reason, ErrorCodeTable table);
  // Adds (or replaces) a key of the step's own record.
  void SetField(std::string key, std::string raw_json);
  void SetString(std::string key, std::string_view value);
  // Standard Base64 with padding; null when absent.
  void SetBytes(std::string key, std::optional<std::span<const std::uint8_t>> value);
};

Result<std::string> EncodeResponseWithError(const ResponseWithError& r);

// An action handler. Handle takes the request's raw "data" text; AfterHandle is called once
// after the reply was written or failed to be written. Handlers run on connection threads,
// several at once. `data` belongs to the server for the one call and is wiped by it
// afterwards; it has room for a JSON parser's padding, so a handler may parse it in place
// (without a copy) and wipe it, and the secrets it refers to, itself.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual Response Handle(std::string& data) = 0;
  virtual void AfterHandle(const Response& response) = 0;
};

// One route.
struct Config {
  bool NeedAuthenticated = false;
  bool NeedOtpVerified = false;
  std::shared_ptr<IHandler> Handler;
};

class Router {
 public:
  void AddRoute(std::string action, Config route) { routes_[std::move(action)] = std::move(route); }
  // Null for an action that is not in the table.
  const Config* Route(std::string_view action) const {
    auto it = routes_.find(action);
    return it == routes_.end() ? nullptr : &it->second;
  }
  std::size_t Size() const { return routes_.size(); }

 private:
  std::map<std::string, Config, std::less<>> routes_;
};

inline std::unique_ptr<Router> NewRouter() { return std::make_unique<Router>(); }

}  // namespace q7::ipc
