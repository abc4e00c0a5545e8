/*
 * Checks JSON by recursive descent over a view of the text, with one cursor, `i_`, that only moves
 * forward. Value picks a method by the first character, and Object and Array call Value again for
 * their members. Each method moves the cursor past what it accepts; a false passes straight up to
 * Document, so there is no backtracking and the cursor's place after a failure does not matter.
 */
#include "lib/base/json_check.h"

#include <cstdint>

#include "lib/base/utf8.h"

namespace q7 {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool Document() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    // Anything left after the value fails the whole text, as the 2 does in "1 2".
    return i_ == s_.size();
  }

 private:
  bool More() const { return i_ < s_.size(); }
  // Plain char may be signed: without the cast a byte such as 0xC3 could turn negative and be
  // refused by String as a control character.
  unsigned char Peek() const { return static_cast<unsigned char>(s_[i_]); }

  void Blank() {
    while (More() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool Literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past its end.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Value(std::size_t depth) {
    if (!More()) return false;
    switch (s_[i_]) {
      // Testing the depth before descending bounds the recursion and so the stack: the 512th
      // nested bracket arrives with depth 511 and passes, the 513th with 512 and is refused.
      case '{': return depth < kMaxJsonDepth && Object(depth + 1);
      case '[': return depth < kMaxJsonDepth && Array(depth + 1);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  bool Object(std::size_t depth) {
    ++i_;  // '{'
    Blank();
    if (More() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Blank();
      // Each round demands a key, so a trailing comma fails here: in {"a":1,} the closing brace
      // stands where a quote must be.
      if (!More() || s_[i_] != '"' || !String()) return false;
      Blank();
      if (!More() || s_[i_] != ':') return false;
      ++i_;
      Blank();
      if (!Value(depth)) return false;
      Blank();
      if (!More()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool Array(std::size_t depth) {
    ++i_;  // '['
    Blank();
    if (More() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Blank();
      if (!Value(depth)) return false;
      Blank();
      if (!More()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool Digits() {
    const std::size_t from = i_;
    while (More() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool Number() {
    if (More() && s_[i_] == '-') ++i_;
    if (!More()) return false;
    // A leading zero stands alone: in "01" only the 0 is taken, and the caller then refuses the 1,
    // which is no separator, closing bracket or end of text.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (More() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (More() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (More() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits after "\u", as a code unit.
  bool Hex4(std::uint32_t& unit) {
    if (s_.size() - i_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool Escape() {
    if (!More()) return false;
    const char c = s_[i_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': return true;
      case 'u': {
        std::uint32_t unit = 0;
        if (!Hex4(unit)) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {              // a high one needs its low one
          std::uint32_t low = 0;
          if (!Literal("\\u") || !Hex4(low)) return false;
          return low >= 0xDC00 && low <= 0xDFFF;
        }
        return true;
      }
      default: return false;
    }
  }

  // One UTF-8 sequence starting with a byte >= 0x80: well-formed, shortest form, no surrogate.
  bool Utf8() {
    char32_t cp = 0;
    // A length of 0 means a malformed sequence: the cursor stays put and String gives up, so its
    // loop cannot spin on the same byte.
    const std::size_t n = Utf8SequenceLength(s_, i_, cp);
    i_ += n;
    return n != 0;
  }

  bool String() {
    ++i_;  // opening quote
    while (More()) {
      const unsigned char c = Peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (!Escape()) return false;
      } else if (c >= 0x80) {
        if (!Utf8()) return false;
      } else {
        ++i_;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool IsJsonValue(std::string_view text) { return Checker(text).Document(); }

}  // namespace q7
