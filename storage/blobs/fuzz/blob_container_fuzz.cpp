// Feeds arbitrary bytes to the blob file decoder. Whatever it accepts must encode and decode back
// to the same content; nothing may read outside the input or allocate beyond its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/blobs/blob_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nimbar::storage::BlobContainer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto content = BlobContainer::decode(bytes);
  if (!content) return 0;
  if (BlobContainer::decode(BlobContainer::encode(*content)) != content) std::abort();
  return 0;
}
