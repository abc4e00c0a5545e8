// The placeholder substitution of activity events: "[n]" in a template replaced by the n-th
// display argument the logon component sent. Input: the template, then arguments separated
// by NUL bytes. Properties: no crash or overflow on any template or index; a template
// without "[" comes back unchanged, and one whose placeholders all name arguments succeeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "lib/activity/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = text.find('\0');
  const std::string_view tmpl = text.substr(0, nul);
  std::vector<std::string> args;
  if (nul != std::string_view::npos) {
    std::string_view rest = text.substr(nul + 1);
    for (;;) {
      const std::size_t next = rest.find('\0');
      args.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  auto out = q7::activity::ReplaceWithArgs(tmpl, args);
  if (tmpl.find('[') == std::string_view::npos) q7::fuzz::Check(out.has_value() && *out == tmpl);
  if (!out) {
    q7::fuzz::Check(q7::Is(out.error(), q7::activity::ErrIndexOutOfRange()));
  } else {
    // With as many more arguments, the same template still substitutes.
    args.resize(args.size() * 2 + 1);
    q7::fuzz::Check(q7::activity::ReplaceWithArgs(tmpl, args).has_value());
  }
  return 0;
}
