// QEMU firmware descriptors are read from the host's files: any bytes must give an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/nimbard/vm/host_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto firmware = nimbar::daemon::efiFirmwareOf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (firmware && (firmware->code.empty() || firmware->variablesTemplate.empty())) __builtin_trap();
  return 0;
}
