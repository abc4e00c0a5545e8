/*
 * Turns an event key into a readable sentence in two separate steps: Template looks the key up in
 * a constant table, and ReplaceWithArgs fills the numbered slots of whatever text it is given. The
 * table does not name the arguments, so a caller must pass them in the order the sentence numbers
 * them. ToReadablePrivilege stands apart and only rewords a privilege for display.
 */
#include "lib/activity/catalogue.h"

#include <charconv>
#include <map>

#include "lib/base/bytes.h"

namespace q7::activity {

namespace {

const std::map<std::string_view, std::string_view, std::less<>>& Catalogue() {
  // Built once, on the first call. Keys and sentences are views of string literals, so the table
  // owns no text and its views cannot dangle.
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
      {kUserEnabled, "[0] has been taken over by Q7 Identity successfully."},
      {kUserDisabled, "[0] has been disabled on [1] successfully."},
      {kUserRenamed, "[0] has been renamed to [1] on [2]."},
      {kUserPrivilegeChanged,
       "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {kUserSignedOut, "[0] has been forced to sign out on [1]."},
      {kAgentApproved, "[0] has been taken over by Q7 Identity successfully."},
      {kAgentUpgraded, "Agent on [0] has been upgraded to [1] successfully."},
      {kAgentUninstalled,
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled "
       "on the device."},
      {kUserLoginSucceeded, "[0] has signed in to [1] successfully."},
      {kUserLoginFailed, "[0] has failed to sign in to [1]."},
      {kUserCreated, "[0] has been created on [1] as a [2] successfully."},
      {kUserPasswordUpdated, "[0]'s password has been changed on [1]."},
  };
  return table;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const Error& ErrIndexOutOfRange() {
  static const Error e("index out of range");
  return e;
}

const std::string_view* Template(std::string_view event) {
  const auto& table = Catalogue();
  auto it = table.find(event);
  // The pointer leads into the static table, so it outlives the call and the caller must not free
  // it.
  return it == table.end() ? nullptr : &it->second;
}

Result<std::string> ReplaceWithArgs(std::string_view tmpl, std::span<const std::string> args) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find('[', pos);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 1;
    while (end < tmpl.size() && IsDigit(tmpl[end])) ++end;
    // "[]", "[a]" and an unclosed "[3" end here as plain text. In "[[0]" the first bracket is kept
    // and the second still opens a placeholder.
    if (end == open + 1 || end >= tmpl.size() || tmpl[end] != ']') {
      // Not a placeholder: keep the bracket and look again after it.
      out.append(tmpl.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    std::size_t index = 0;
    const auto* first = tmpl.data() + open + 1;
    const auto* last = tmpl.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, index);
    // A number too large for size_t is reported in ec. With two arguments "[1]" is the last valid
    // index and "[2]" fails, discarding the text built so far.
    if (ec != std::errc() || ptr != last || index >= args.size()) return ErrIndexOutOfRange();
    out.append(tmpl.substr(pos, open - pos));
    out.append(args[index]);
    // Only the position in tmpl moves on, so an argument that itself contains "[0]" is copied
    // literally.
    pos = end + 1;
  }
  out.append(tmpl.substr(std::min(pos, tmpl.size())));
  return out;
}

std::string ToReadablePrivilege(std::string_view privilege) {
  const std::string lower = AsciiLower(privilege);
  if (lower == "administrator") return "admin";
  if (lower == "sudo") return "admin (password required sudo)";
  return "general user";
}

}  // namespace q7::activity
