// Feeds arbitrary bytes to the country-table loader; an accepted table is then looked up and
// walked, which must stay within its bytes whatever the file holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "kit/activity/geo_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto table = nimbar::GeoTable::load(bytes);
  if (!table) return 0;
  std::set<std::string, std::less<>> all(table->codes().begin(), table->codes().end());
  for (const auto& range : table->ranges(all)) {
    (void)range.firstText();
    (void)range.lastText();
  }
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{0x01020304}, std::uint64_t{0xFFFFFFFF}}) {
    (void)table->country(nimbar::GeoAddress::v4(static_cast<std::uint32_t>(v)));
    (void)table->country(nimbar::GeoAddress::v6(v << 32));
  }
  (void)table->country(nimbar::GeoAddress::v6(~std::uint64_t{0}));
  (void)table->country(bytes.substr(0, 64));
  for (const auto& code : table->codes()) (void)table->isKnown(code);
  return 0;
}
