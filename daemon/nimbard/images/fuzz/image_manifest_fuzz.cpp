// Any bytes decode to a valid manifest (whose canonical form decodes back to it) or to one of the
// manifest's own errors, never a crash or another error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/nimbard/images/image_manifest.h"
#include "kit/foundation/nimbar_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto m = nimbar::daemon::ImageManifest::decode(bytes);
    if (nimbar::daemon::ImageManifest::decode(m.canonicalJSON()) != m) __builtin_trap();
  } catch (const nimbar::NimbarError& e) {
    const auto& text = e.message();
    const bool known = text.starts_with("The image manifest cannot be read: ") ||
                       text == "The image manifest holds a field that is not in spec 8.6." ||
                       text.starts_with("The image manifest field ") ||
                       (text.starts_with("The integer ") && text.ends_with(" has no exact JSON number (RFC 8785 uses doubles)."));
    if (e.code() != nimbar::NimbarError::Code::internal || !known) __builtin_trap();
  }
  return 0;
}
