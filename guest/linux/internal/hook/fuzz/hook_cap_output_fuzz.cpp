// capOutput and permissionMode on arbitrary hook input: an answer, when there is one, is valid
// JSON whose updated output parses, and nothing crashes or runs away on deep or broken input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "guest/linux/internal/hook/capoutput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto answer = nimbar::guest::hook::capOutput(input)) {
    if (!nlohmann::json::accept(*answer)) std::abort();
  }
  if (auto mode = nimbar::guest::hook::permissionMode(input)) {
    if (mode->empty() || mode->size() > nimbar::guest::hook::ModeBytes) std::abort();
  }
  return 0;
}
