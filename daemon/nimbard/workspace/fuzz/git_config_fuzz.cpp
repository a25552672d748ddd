// Any bytes as a git configuration: cleaning the sanitiser's own output removes nothing more and
// changes no byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/nimbard/workspace/git_cleanup.h"

using nimbar::daemon::GitCleanup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto first = GitCleanup::cleanConfig(bytes);
  if (!first) return 0;
  const auto again = GitCleanup::cleanConfig(first->data);
  if (!again || !again->removed.empty() || again->data != first->data) std::abort();
  return 0;
}
