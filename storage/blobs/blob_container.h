// The bytes of a blob file: the content cut into blocks of LZ4, each block marked by a four-byte
// magic and its sizes, closed by an end marker.
//
//   "bv41" u32le decoded size, u32le encoded size, raw LZ4 block bytes   (compressed block)
//   "bv4-" u32le size, the bytes as they are                             (stored block)
//   "bv4$"                                                              (end, nothing after it)
//
// A compressed block may refer back into the 64 KiB decoded before it, so the decoder keeps one
// output buffer and hands LZ4 the tail of it as prefix. The writer never makes such references
// (each chunk is compressed alone), but files of other writers of this format may.
//
// A blob file comes from disk, so the decoder trusts none of its sizes: every header is checked
// against the bytes that follow it, against what LZ4 can expand to (255 x encoded + 16) and
// against a total cap, with overflow-checked sums, before any output is allocated.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbar::storage {

struct BlobContainer {
  // The writer's chunk: each is compressed on its own.
  static constexpr std::size_t chunkBytes = std::size_t{1} << 20;
  // The largest content a blob may hold; whole blobs live in memory when read or written.
  static constexpr std::size_t maxContentBytes = std::size_t{1} << 30;
  // The largest blob file the decoder reads at all (room for headers and incompressible blocks).
  static constexpr std::size_t maxStoredBytes = maxContentBytes + maxContentBytes / 2;

  // The file bytes of `content`. Empty content gives the end marker alone. The caller keeps the
  // content within maxContentBytes; the decoder refuses anything larger.
  static std::string encode(std::string_view content);

  // The content of a blob file; none for a bad magic, a truncated header or payload, a block that
  // does not decode to its declared size, a size beyond the bounds, a missing end marker or bytes
  // after it.
  static std::optional<std::string> decode(std::string_view stored);
};

}  // namespace nimbar::storage
