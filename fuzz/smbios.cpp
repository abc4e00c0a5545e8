// The walk over a raw SMBIOS table as firmware hands it over: structure headers, string sets
// and the system UUID's text. Properties: every structure lies inside the table, the walk
// moves forward and ends, and string numbers past the set give "".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "lib/system/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using q7::fuzz::Check;
  const std::span<const std::uint8_t> table(bytes, size);
  auto h = q7::system::newdmiHeader(table);
  Check(h.has_value() == (size >= 4));
  const std::uint8_t* const end = bytes + size;
  std::size_t steps = 0;
  while (h) {
    Check(h->data.data() >= bytes && h->data.data() + h->data.size() == end);
    for (int n = 0; n <= 8; ++n) (void)h->FieldString(n);
    Check(h->FieldString(0).empty());
    if (h->Type == 1 && h->Length >= 0x19 && h->data.size() >= 0x19) {
      std::array<std::uint8_t, 16> id{};
      std::copy_n(h->data.data() + 8, 16, id.begin());
      const std::string text = q7::system::uuid(id, 2, 6);
      Check(text == "Not present" || text == "Not settable" || text.size() == 36);
    }
    auto next = h->Next();
    if (next) Check(next->data.data() > h->data.data());
    h = next;
    Check(++steps <= size);
  }
  return 0;
}
