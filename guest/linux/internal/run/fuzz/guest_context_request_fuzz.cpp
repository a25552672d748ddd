// The context child's request reader on arbitrary input: whatever it accepts is a checked request
// that reads back the same after the guest agent's own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "guest/linux/internal/proto/context_name.h"
#include "guest/linux/internal/run/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbar::guest::run;
  auto request = readContextRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  if (!request->base.starts_with('/') || request->index < 0 || (request->op != "list" && request->op != "read") ||
      !nimbar::guest::proto::ValidContextName(request->path))
    std::abort();
  auto again = readContextRequest(encodeContextRequest(*request));
  if (!again || again->base != request->base || again->path != request->path || again->folder != request->folder ||
      again->op != request->op || again->index != request->index)
    std::abort();
  return 0;
}
