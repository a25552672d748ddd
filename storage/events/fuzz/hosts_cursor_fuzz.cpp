// Feeds arbitrary text to the host listing's cursor parser: whatever it accepts must have a sane
// window and a valid host, and write back to a text that parses to an equal cursor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/activity/all_events_request.h"
#include "storage/events/host_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbar::storage::NetworkHostsCursor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cursor = NetworkHostsCursor::parse(text);
  if (!cursor) return 0;
  if (cursor->windowEnd < cursor->windowStart || cursor->windowStart < 0 ||
      !nimbar::AllEventsRequest::isValidHost(cursor->host))
    std::abort();
  if (NetworkHostsCursor::parse(cursor->text()) != cursor) std::abort();
  return 0;
}
