// Bytes as the system passes them around (payloads, blobs, file contents), and the two views
// between them and text that hold the same bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace nimbar {

using Bytes = std::vector<std::byte>;

inline Bytes toBytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}
inline std::string_view asText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace nimbar
