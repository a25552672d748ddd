// The hello's file readers on arbitrary bytes: the image id file, os-release and /proc/stat.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guest/linux/internal/facts/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nimbar::guest::facts::imageIdOf(text);
  if (auto name = nimbar::guest::facts::prettyName(text); name && name->size() > text.size()) __builtin_trap();
  if (nimbar::guest::facts::unquote(text).size() > text.size()) __builtin_trap();
  auto boot = nimbar::guest::facts::parseBootTime(text, "/proc/stat");
  if (boot && (*boot < 0 || *boot > 9'007'199'254'000'000)) __builtin_trap();
  return 0;
}
