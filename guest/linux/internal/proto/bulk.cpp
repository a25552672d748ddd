#include "guest/linux/internal/proto/bulk.h"

#include <algorithm>

#include "kit/vocab/persist_entry.h"

namespace nimbar::guest::proto {

std::vector<std::string> PersistPaths(std::span<const std::string> entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries)
    if (auto rel = PersistEntry::relative(e)) paths.push_back(std::move(*rel));
  // std::string compares its chars as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(paths.begin(), paths.end());
  return paths;
}

result::Result<BulkFrame> decodeBulkFrame(const Frame& frame) {
  return guarded([&] { return BulkFrame::decode(frame); });
}

result::Result<std::string> marshalBulkFrame(const BulkFrame& frame) {
  return guarded([&] { return std::string(asText(frame.frame().encoded())); });
}

result::Status BulkReceiver::take(const BulkFrame& frame) {
  return guardedStatus([&] { receiver_.take(frame); });
}

result::Status BulkReceiver::finish() const {
  return guardedStatus([&] { receiver_.finish(); });
}

}  // namespace nimbar::guest::proto
