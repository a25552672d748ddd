// Paths of a run's workspace come from the guest's folder: any bytes. The path rule must never
// crash, and the printable form must stay valid UTF-8 of at most 512 scalars with no control,
// zero-width or direction mark left in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/unicode/utf8.h"
#include "storage/stores/file_version_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = nimbar::storage::FileVersionStore::isValid(text);
  if (valid && (text.empty() || text.front() == '/' || text.size() > nimbar::storage::FileVersionStore::maxPathBytes)) {
    std::abort();
  }
  const std::string shown = nimbar::storage::FileVersionStore::printable(text);
  const auto scalars = nimbar::unicode::decodeUTF8(shown);
  if (!scalars || scalars->size() > 512) std::abort();
  for (const char32_t s : *scalars) {
    if (s < 0x20 || (s >= 0x7F && s <= 0x9F) || (s >= 0x200B && s <= 0x200F) || (s >= 0x2028 && s <= 0x202E) ||
        (s >= 0x2066 && s <= 0x2069) || s == 0xFEFF) {
      std::abort();
    }
  }
  return 0;
}
