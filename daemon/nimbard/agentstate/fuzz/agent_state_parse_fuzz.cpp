// Reads arbitrary bytes as a saved agent state from a memfd: the read either ends with the end
// event or throws one damage or refusal error, and never holds more than a piece of data.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "daemon/nimbard/agentstate/agent_state_file.h"

using namespace nimbar;
using namespace nimbar::agentstate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("state", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::vector<std::string> persist{"~/.claude", "~/.config/agent"};
  AgentStateLimits limits;
  limits.maxFiles = 64;
  limits.maxFileBytes = 4096;
  limits.maxTotalBytes = 16384;
  limits.maxPathBytes = 200;
  AgentStateRecordChecker checker(persist, limits);
  constexpr std::int64_t chunk = 7;
  bool ended = false;
  try {
    const auto summary = AgentStateStore::parse(fd, checker, chunk, [&](AgentStateEvent e) {
      if (ended) std::abort();
      if (const auto* b = std::get_if<AgentStateBytes>(&e)) {
        if (b->bytes.empty() || b->bytes.size() > chunk) std::abort();
      } else if (std::holds_alternative<AgentStateEnd>(e)) {
        ended = true;
      }
    });
    if (!ended || !checker.isComplete() || summary.totalBytes > limits.maxTotalBytes) std::abort();
  } catch (const NimbarError& error) {
    using enum NimbarError::Code;
    if (ended || (error.code() != invalidState && error.code() != capacity)) std::abort();
  }
  return 0;
}
