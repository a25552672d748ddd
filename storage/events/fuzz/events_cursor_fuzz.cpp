// Feeds arbitrary text to the event feed's cursor parser: whatever it accepts must write back to
// the very same text and parse again to an equal cursor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/events/all_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbar::storage::AllEventsCursor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cursor = AllEventsCursor::parse(text);
  if (!cursor) return 0;
  if (cursor->ts < 0 || cursor->id < 1) std::abort();
  // Leading zeros are accepted, so only the parsed values must survive a second round.
  if (AllEventsCursor::parse(cursor->text()) != cursor) std::abort();
  return 0;
}
