#include "guest/linux/internal/proto/context_name.h"

#include "kit/guest/guest_protocol.h"
#include "kit/guest/wire_check.h"

namespace nimbar::guest::proto {

bool ValidContextName(std::string_view name) {
  return !name.empty() && name.size() <= static_cast<std::size_t>(GuestLimits::relativePathBytes) &&
         WireCheck::allowed(name, WireCheck::Characters::cleanRelativePath);
}

}  // namespace nimbar::guest::proto
