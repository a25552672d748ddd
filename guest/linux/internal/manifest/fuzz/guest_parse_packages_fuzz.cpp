// dpkg-query's output parser on arbitrary bytes: every package kept has a name, and they come sorted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guest/linux/internal/manifest/collector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = nimbar::guest::manifest::ParsePackages(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const auto& p = (*parsed)[i];
    if (p.Name.empty()) __builtin_trap();
    if (i > 0 && (*parsed)[i - 1].Name > p.Name) __builtin_trap();
  }
  return 0;
}
