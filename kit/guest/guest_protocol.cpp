#include "kit/guest/guest_protocol.h"

#include <string>

#include "kit/foundation/nimbar_error.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

bool GuestProtocol::accepts(std::int64_t guest, std::int64_t spoken) {
  if (guest < 1 || guest > spoken) return false;
  // spoken - 1 cannot overflow: spoken >= guest >= 1 here.
  if (guest >= spoken - 1) return true;
  return spoken == current && guest >= oldestAccepted;
}

void GuestProtocol::check(std::int64_t guest, std::int64_t spoken) {
  if (accepts(guest, spoken)) return;
  throw NimbarError(NimbarError::Code::invalidState,
                    std::string(spoken < guest ? newerGuestMessage : olderGuestMessage));
}

bool GuestLimits::acceptsArgument(std::string_view text) {
  if (static_cast<std::int64_t>(text.size()) > argumentBytes) return false;
  if (!unicode::isValidUTF8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::nextScalar(text, pos);
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace nimbar
