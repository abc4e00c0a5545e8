#include "lib/ipc/envelope.h"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/json_check.h"

namespace q7::ipc {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error JsonError(std::string_view what) { return Errorf("invalid JSON: {}", what); }

// The raw text of one value, exactly as it stands in the input.
simdjson::simdjson_result<std::string_view> RawOf(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type type;
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (auto err = v.get_object().get(o)) return err;
      return o.raw_json();
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (auto err = v.get_array().get(a)) return err;
      return a.raw_json();
    }
    default: return TrimRight(v.raw_json_token());
  }
}

// A raw JSON text as the value it stands for (empty means null).
Result<ordered_json> Value(std::string_view raw) {
  if (raw.empty()) return ordered_json(nullptr);
  ordered_json j = ordered_json::parse(raw, nullptr, false);
  if (j.is_discarded()) return JsonError("invalid raw value");
  return j;
}

// `raw` without the blanks around it; "null" for an empty text.
std::string_view RawValue(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t' || raw.front() == '\r' ||
                          raw.front() == '\n')) {
    raw.remove_prefix(1);
  }
  raw = TrimRight(raw);
  return raw.empty() ? std::string_view("null") : raw;
}

// A text as a JSON string (invalid UTF-8 replaced); for keys and reasons, never for secrets.
std::string Quote(std::string_view s) {
  return ordered_json(s).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<std::string> Dump(const ordered_json& j) {
  try {
    return j.dump();
  } catch (const ordered_json::exception& e) {
    return JsonError(e.what());
  }
}

}  // namespace

Result<Request> ParseRequest(std::string_view frame) {
  // Full validation first (grammar and UTF-8): the on-demand reader below only looks at
  // what it needs, and a request must be one well-formed document. The check copies nothing,
  // since the frame may carry a secret.
  if (!IsJsonValue(frame)) return JsonError("cannot parse request");
  simdjson::ondemand::parser parser;
  // The parser's copy of the frame may carry a secret (an account action's data): it is wiped
  // however parsing ends.
  std::string padded;
  padded.reserve(frame.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(frame);
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { SecureZero(s); }
  } wipe{padded};
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(padded.data(), padded.size(), padded.capacity()).get(doc)) {
    return JsonError(simdjson::error_message(err));
  }
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return JsonError("request is not an object");
  Request req;
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(simdjson::error_message(err));
    simdjson::ondemand::value value = field.value();
    if (EqualFoldAscii(key, "action")) {
      if (value.is_null()) {
        req.action.clear();
        continue;
      }
      std::string_view action;
      if (value.get_string().get(action)) return JsonError("\"action\" is not a string");
      req.action = action;
    } else if (EqualFoldAscii(key, "data")) {
      std::string_view raw;
      if (auto err = RawOf(value).get(raw)) return JsonError(simdjson::error_message(err));
      req.data = raw;
    }
  }
  return req;
}

Result<std::string> EncodeRequest(std::string_view action, std::string_view data) {
  auto value = Value(data);
  if (!value) return value.error();
  ordered_json j;
  j["action"] = action;
  j["data"] = std::move(*value);
  return Dump(j);
}

std::string ErrorResult::ToJson() const {
  ordered_json j;
  j["code"] = code;
  j["reason"] = reason;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Response ErrorResponse(int code, std::string_view reason) {
  Response r;
  r.SetData(false, ErrorResult{code, std::string(reason)}.ToJson());
  return r;
}

// Replies are written by hand around the handler's raw "data", after a check that copies
// nothing, into one block of their final size: a reply may carry a key (the r key), and a JSON
// tree or a text that grows would leave copies of it in freed memory.
Result<std::string> EncodeResponse(const Response& r) {
  const std::string_view data = RawValue(r.data);
  if (!IsJsonValue(data)) return JsonError("invalid raw value");
  const std::string_view head =
      r.success ? R"({"success":true,"data":)" : R"({"success":false,"data":)";
  std::string out;
  out.reserve(head.size() + data.size() + 1);
  out.append(head).append(data).append("}");
  return out;
}

void ResponseWithError::SetErrorCode(int code, std::string reason) {
  success = false;
  error.code = code;
  error.reason = std::move(reason);
}

void ResponseWithError::SetError(const std::optional<Error>& err, std::string reason,
                                 ErrorCodeTable table) {
  success = false;
  error.reason = std::move(reason);
  if (!err) {
    error.code = kCodeNone;
    return;
  }
  error.code = kCodeInternal;
  for (const auto& [sentinel, code] : table) {
    if (err->Is(sentinel)) {
      error.code = code;
      return;
    }
  }
}

void ResponseWithError::SetField(std::string key, std::string raw_json) {
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
  if (it != fields.end()) {
    it->second = std::move(raw_json);
  } else {
    fields.emplace_back(std::move(key), std::move(raw_json));
  }
}

void ResponseWithError::SetString(std::string key, std::string_view value) {
  SetField(std::move(key),
           ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void ResponseWithError::SetBytes(std::string key,
                                 std::optional<std::span<const std::uint8_t>> value) {
  if (!value) {
    SetField(std::move(key), "null");
    return;
  }
  SetField(std::move(key), ordered_json(Base64Encode(*value)).dump());
}

Result<std::string> EncodeResponseWithError(const ResponseWithError& r) {
  const std::string head = fmt::format(R"({{"success":{},"error":{{"code":{},"reason":{}}})",
                                       r.success, r.error.code, Quote(r.error.reason));
  std::size_t size = head.size() + 1;
  std::vector<std::pair<std::string, std::string_view>> fields;
  fields.reserve(r.fields.size());
  for (const auto& [key, raw] : r.fields) {
    const std::string_view value = RawValue(raw);
    if (!IsJsonValue(value)) return JsonError("invalid raw value");
    fields.emplace_back(Quote(key), value);
    size += fields.back().first.size() + value.size() + 2;
  }
  std::string out;
  out.reserve(size);
  out.append(head);
  for (const auto& [key, value] : fields) out.append(",").append(key).append(":").append(value);
  out.append("}");
  return out;
}

}  // namespace q7::ipc
