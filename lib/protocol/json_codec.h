// The JSON reader and writer behind every record of protocol.h, reusable for other packages'
// records (pipe requests). Heavy: include it from .cpp files only. A record type opts in by
// specialising Record<T> with its field table; the functions are stateless and thread-safe.
//
//   template <> struct Record<GetSingleUser> {
//     static constexpr auto fields = std::make_tuple(F("id", &GetSingleUser::ID), ...);
//   };
#pragma once

#include <fmt/core.h>

#include <simdjson.h>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/protocol/protocol.h"

namespace q7::protocol::codec {

namespace od = simdjson::ondemand;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omit_empty;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

// Specialise with `static constexpr auto fields = std::make_tuple(F(...), ...);` (an empty
// tuple for an empty record).
template <class T>
struct Record;

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Where the parsed text lives: the parser reads `cbase`, raw values are handed out as views
// into the same bytes through `base`.
struct Buffer {
  char* base;
  const char* cbase;
};

inline Error JsonError(std::string_view what, simdjson::error_code e) {
  return Errorf("{} ({})", what, simdjson::error_message(e));
}

// One parser per thread, shared by every record type; a document is finished before the
// next one is started on the same thread. The parser unescapes strings into scratch space of
// its own, secrets included (a one-time code, a forwarded value checked while it is read): the
// part a document used is overwritten when the document is done (DecodeBuffer), and the whole
// space before it is freed (when the parser grows for a longer document, and when the thread
// ends).
class ScrubbedParser {
 public:
  ScrubbedParser() = default;
  ScrubbedParser(const ScrubbedParser&) = delete;
  ScrubbedParser& operator=(const ScrubbedParser&) = delete;
  ~ScrubbedParser() { Scrub(parser_.capacity()); }

  // The parser, ready for a document of `len` bytes.
  od::parser& For(std::size_t len) {
    if (len > parser_.capacity()) Scrub(parser_.capacity());
    return parser_;
  }

  // Overwrites the first `used` bytes of the scratch space (what the last document wrote).
  void ScrubUsed(std::size_t used) noexcept { Scrub(std::min(used + 2, parser_.capacity())); }

 private:
  // Reads one string of `len` bytes (quotes included), which unescapes over the start of the
  // scratch space. Short scrubs reuse one text; its bytes are no secret.
  void Scrub(std::size_t len) noexcept {
    if (len < 2) return;
    try {
      std::string large;
      std::string& doc = len <= kReusedScrub ? small_ : large;
      if (doc.size() < len + simdjson::SIMDJSON_PADDING)
        doc.assign(len + simdjson::SIMDJSON_PADDING, '0');
      doc[0] = '"';
      doc[len - 1] = '"';
      od::document d;
      std::string_view ignored;
      (void)(parser_.iterate(doc.data(), len, doc.size()).get(d) == simdjson::SUCCESS &&
             d.get_string().get(ignored) == simdjson::SUCCESS);
      doc[len - 1] = '0';
    } catch (...) {  // no memory for the scrub text: nothing more can be done here
    }
  }

  static constexpr std::size_t kReusedScrub = 64 * 1024;
  od::parser parser_;
  std::string small_;
};

inline ScrubbedParser& ThreadScrubbedParser() {
  thread_local ScrubbedParser parser;
  return parser;
}

inline od::parser& ThreadParser(std::size_t len) { return ThreadScrubbedParser().For(len); }

// How far the current document of this thread has written into the parser's scratch space:
// every unescaped key and string is a view into it, and they are written one after another
// from its start.
struct ScratchUse {
  const char* first = nullptr;
  const char* end = nullptr;
  void Note(std::string_view unescaped) {
    if (unescaped.data() == nullptr) return;
    if (first == nullptr || unescaped.data() < first) first = unescaped.data();
    if (end == nullptr || unescaped.data() + unescaped.size() > end)
      end = unescaped.data() + unescaped.size();
  }
  std::size_t Size() const { return first == nullptr ? 0 : static_cast<std::size_t>(end - first); }
};
inline ScratchUse& ThreadScratchUse() {
  thread_local ScratchUse use;
  return use;
}

// Trailing blanks are part of a scalar's raw token; they are not part of the value.
inline std::string_view TrimToken(std::string_view t) {
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// The raw text of any value, consuming it.
inline Result<std::string_view> RawText(od::value& v) {
  od::json_type type;
  if (auto e = v.type().get(type)) return JsonError("bad value", e);
  std::string_view raw;
  if (type == od::json_type::object) {
    od::object o;
    if (auto e = v.get_object().get(o)) return JsonError("bad object", e);
    if (auto e = o.raw_json().get(raw)) return JsonError("bad object", e);
    return raw;
  }
  if (type == od::json_type::array) {
    od::array a;
    if (auto e = v.get_array().get(a)) return JsonError("bad array", e);
    if (auto e = a.raw_json().get(raw)) return JsonError("bad array", e);
    return raw;
  }
  raw = TrimToken(v.raw_json_token());
  // Validate the scalar the same way a typed read would.
  simdjson::error_code e = simdjson::SUCCESS;
  switch (type) {
    case od::json_type::string: {
      std::string_view unescaped;
      e = v.get_string().get(unescaped);
      if (!e) ThreadScratchUse().Note(unescaped);
      break;
    }
    case od::json_type::number: e = v.get_number().error(); break;
    case od::json_type::boolean: e = v.get_bool().error(); break;
    case od::json_type::null: e = v.is_null().error(); break;
    default: break;
  }
  if (e) return JsonError("bad value", e);
  return raw;
}

template <class T>
Status ReadValue(od::value& v, T& out, const Buffer& buf);

template <class T>
Status ReadObject(od::object& obj, T& out, const Buffer& buf) {
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return JsonError("bad key", e);
    ThreadScratchUse().Note(key);
    od::value v;
    if (auto e = field.value().get(v)) return JsonError("bad value", e);
    Status st;
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          // The last matching table entry wins; the table never lists a key twice.
          ((!matched && EqualFoldAscii(key, f.key)
                ? (matched = true, st = ReadValue(v, out.*(f.member), buf), 0)
                : 0),
           ...);
        },
        Record<T>::fields);
    if (!st) return Errorf("field \"{}\": {}", key, st.error().Message());
  }
  return {};
}

template <class T>
Status ReadValue(od::value& v, T& out, const Buffer& buf) {
  if constexpr (std::is_same_v<T, SliceString> || std::is_same_v<T, RawJson>) {
    auto raw = RawText(v);
    if (!raw) return raw.error();
    if constexpr (std::is_same_v<T, SliceString>) {
      out = SliceString::Refer({buf.base + (raw->data() - buf.cbase), raw->size()});
    } else {
      out = RawJson{*raw};
    }
    return {};
  } else {
    bool is_null = false;
    if (auto e = v.is_null().get(is_null)) return JsonError("bad value", e);
    if (is_null) {
      out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return JsonError("want a string", e);
      ThreadScratchUse().Note(s);
      out.assign(s);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (auto e = v.get_bool().get(out)) return JsonError("want a boolean", e);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (auto e = v.get_int64().get(out)) return JsonError("want an integer", e);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (auto e = v.get_uint64().get(out)) return JsonError("want an unsigned integer", e);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      std::int64_t n = 0;
      if (auto e = v.get_int64().get(n)) return JsonError("want an integer", e);
      if (n < std::numeric_limits<std::int32_t>::min() ||
          n > std::numeric_limits<std::int32_t>::max()) {
        return Errorf("number {} out of range", n);
      }
      out = static_cast<std::int32_t>(n);
    } else if constexpr (IsVector<T>::value) {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return JsonError("want a list", e);
      out.clear();
      // Counting first (a walk over the parser's index, no values read) spares a long list
      // the chain of ever larger blocks it would otherwise move through as it grows. The
      // elements are not checked yet, so a reservation the memory cannot hold is skipped and
      // the list grows as it is read.
      if (std::size_t n = 0; arr.count_elements().get(n) == simdjson::SUCCESS) {
        try {
          out.reserve(n);
        } catch (const std::exception&) {
        }
      }
      for (auto elem : arr) {
        od::value ev;
        if (auto e = elem.get(ev)) return JsonError("bad list element", e);
        typename T::value_type item{};
        if (auto st = ReadValue(ev, item, buf); !st) return st;
        out.push_back(std::move(item));
      }
    } else {
      static_assert(IsRecord<T>::value, "no JSON reader for this type");
      od::object obj;
      if (auto e = v.get_object().get(obj)) return JsonError("want an object", e);
      out = T{};
      return ReadObject(obj, out, buf);
    }
    return {};
  }
}

// Parses `len` bytes at `data`; `capacity` must leave simdjson's padding after them.
template <class T>
Status DecodeBuffer(char* data, std::size_t len, std::size_t capacity, T& out) {
  static_assert(IsRecord<T>::value || IsVector<T>::value, "the top level is a record or a list");
  // However the document ends, what it unescaped into the scratch space is overwritten.
  struct ScrubOnExit {
    ~ScrubOnExit() {
      ScratchUse& use = ThreadScratchUse();
      if (const std::size_t used = use.Size(); used > 0) ThreadScrubbedParser().ScrubUsed(used);
      use = ScratchUse{};
    }
  } scrub;
  ThreadScratchUse() = ScratchUse{};
  od::document doc;
  if (auto e = ThreadParser(len).iterate(data, len, capacity).get(doc))
    return JsonError("bad document", e);
  const Buffer buf{data, data};
  Status st;
  if constexpr (IsRecord<T>::value) {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return JsonError("want an object", e);
    out = T{};
    st = ReadObject(obj, out, buf);
  } else {
    od::array arr;
    if (auto e = doc.get_array().get(arr)) return JsonError("want a list", e);
    out.clear();
    for (auto elem : arr) {
      od::value ev;
      if (auto e = elem.get(ev)) return JsonError("bad list element", e);
      typename T::value_type item{};
      if (st = ReadValue(ev, item, buf); !st) return st;
      out.push_back(std::move(item));
    }
  }
  if (!st) return st;
  // Past the last token the parser reports OUT_OF_BOUNDS; anything else is trailing data.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return Error("trailing data after the value");
  }
  return {};
}

// --- Wiping ---

// Overwrites every field of a record that its field table lists, so a record type owns its wipe
// and a field added to the table cannot be missed: text is zeroed to its capacity, a SliceString
// wiped where it points (the received buffer), lists and nested records field by field, numbers
// and flags reset. RawJson refers to a buffer whose owner wipes it.
template <class T>
void Wipe(T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    SecureZero(v);
  } else if constexpr (std::is_same_v<T, SliceString>) {
    v.Clear();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    v = RawJson{};
  } else if constexpr (IsVector<T>::value) {
    for (auto& item : v) Wipe(item);
    v.clear();
  } else if constexpr (IsRecord<T>::value) {
    std::apply([&](const auto&... f) { (Wipe(v.*(f.member)), ...); }, Record<T>::fields);
  } else {
    v = T{};
  }
}

// A record that is wiped (Wipe) when it goes away, on every path out of its scope. Decode into
// it in place (DecodeInPlace(buf, *record)): a record moved in would leave the text of its short
// strings behind in the object it came from. Not copyable or movable, for the same reason.
template <class T>
class Wiped {
 public:
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { Wipe(value_); }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
};

// Received text may carry secrets: when `buf` needs more room for the parser's padding, its
// bytes move to a larger block and the old block is wiped, never freed as it is.
template <class T>
Status DecodeInPlaceImpl(std::string& buf, T& out) {
  if (buf.capacity() < buf.size() + simdjson::SIMDJSON_PADDING) {
    std::string grown;
    grown.reserve(buf.size() + simdjson::SIMDJSON_PADDING);
    grown.assign(buf);
    SecureZero(buf);
    buf.swap(grown);
  }
  return DecodeBuffer(buf.data(), buf.size(), buf.capacity(), out);
}

// The working copy is wiped before it is freed. Records holding SliceStrings refer into the
// buffer they were read from and are read with DecodeInPlaceImpl instead.
template <class T>
Result<T> DecodeCopy(std::string_view json) {
  std::string copy;
  copy.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(json);
  T out{};
  Status st = DecodeBuffer(copy.data(), copy.size(), copy.capacity(), out);
  SecureZero(copy);
  if (!st) return st.error();
  return out;
}

// --- Writing ---
// Values are written by hand in table order because SliceString and RawJson must come out
// byte for byte as they were read, which a JSON tree cannot promise; nlohmann does the
// escaping of every string.

// How a record's text that is not UTF-8 is written. Most records are strict: what they carry
// (who the device is, which user is asked about, a one-time code, a value forwarded for the
// logon component) must reach the server exactly as given or not at all, so such text fails
// the encoding. Records the agent fills from what it reads off the machine (TextModeOf below)
// replace each bad sequence with U+FFFD instead: one odd byte in a processor name, a disk
// serial or a log line must not keep the whole report from being sent.
enum class TextMode { kStrict, kReplaceInvalid };

// The mode a top-level record is written in, for everything inside it. Specialised next to
// the field tables (records.h) for the report records.
template <class T>
struct TextModeOf {
  static constexpr TextMode value = TextMode::kStrict;
};

// The escaped text goes straight into `out` (no intermediate text), and the JSON value's copy
// of `s` is wiped: `s` may be a secret (a one-time code).
inline void WriteString(std::string& out, std::string_view s, TextMode mode = TextMode::kStrict) {
  nlohmann::ordered_json value(s);
  struct WipeValue {
    nlohmann::ordered_json& v;
    ~WipeValue() { SecureZero(v.get_ref<std::string&>()); }
  } wipe{value};
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(
      nlohmann::detail::output_adapter<char>(out), ' ',
      mode == TextMode::kStrict ? nlohmann::json::error_handler_t::strict
                                : nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void WriteValue(std::string& out, const T& v, TextMode mode) {
  if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, v, mode);
  } else if constexpr (std::is_same_v<T, SliceString>) {
    out += v.Empty() ? std::string_view("\"\"") : v.Raw();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text.empty() ? std::string_view("null") : v.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      WriteValue(out, item, mode);
    }
    out += ']';
  } else {
    static_assert(IsRecord<T>::value, "no JSON writer for this type");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                if (f.omit_empty && IsEmptyValue(member)) return;
                if (!first) out += ',';
                first = false;
                WriteString(out, f.key);
                out += ':';
                WriteValue(out, member, mode);
              }(),
              ...);
        },
        Record<T>::fields);
    out += '}';
  }
}

// An upper bound of what WriteValue appends for `v` (every string character escaped as
// "\\u00XX"), so the text is written into one block that never has to grow: a growing text
// would free its earlier blocks with a secret's first bytes in them.
inline std::size_t MaxStringSize(std::string_view s) { return 6 * s.size() + 2; }

template <class T>
std::size_t MaxValueSize(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return MaxStringSize(v);
  } else if constexpr (std::is_same_v<T, SliceString>) {
    return v.Raw().size() + 2;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.size() + 4;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 5;
  } else if constexpr (std::is_integral_v<T>) {
    return 20;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2;
    for (const auto& item : v) n += MaxValueSize(item) + 1;
    return n;
  } else {
    std::size_t n = 2;
    std::apply(
        [&](const auto&... f) {
          ((n += MaxStringSize(f.key) + 2 + MaxValueSize(v.*(f.member))), ...);
        },
        Record<T>::fields);
    return n;
  }
}

template <class T>
Result<std::string> EncodeImpl(const T& value) {
  std::string out;
  out.reserve(MaxValueSize(value));
  try {
    WriteValue(out, value, TextModeOf<T>::value);
  } catch (const nlohmann::json::exception& e) {
    SecureZero(out);  // the fields written so far may hold secrets
    return Error(e.what());
  }
  return out;
}

}  // namespace q7::protocol::codec
