// Any bytes decode to a definition or to the one definition error (internal, with its lead-in),
// never a crash or another error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/nimbard/agents/agent_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto d = nimbar::daemon::AgentDefinition::decode(bytes);
    (void)d.launchArgv();
    (void)d.modelOptions();
  } catch (const nimbar::NimbarError& e) {
    if (e.code() != nimbar::NimbarError::Code::internal ||
        !e.message().starts_with("The agent definition is not valid: ")) {
      __builtin_trap();
    }
  }
  return 0;
}
