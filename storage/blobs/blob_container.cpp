#include "storage/blobs/blob_container.h"

#include <lz4.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace nimbar::storage {
namespace {

constexpr std::string_view kCompressed = "bv41";
constexpr std::string_view kStored = "bv4-";
constexpr std::string_view kEnd = "bv4$";
constexpr std::size_t kMagic = 4;
constexpr std::size_t kPrefix = 64 * 1024;  // how far back an LZ4 block may refer

void putU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(b, 4);
}

std::uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

struct Block {
  bool compressed;
  std::size_t offset;   // of the payload in the file
  std::size_t encoded;  // payload bytes
  std::size_t decoded;
};

}  // namespace

std::string BlobContainer::encode(std::string_view content) {
  std::string out;
  const std::size_t chunks = (content.size() + chunkBytes - 1) / chunkBytes;
  // LZ4's own bound (size + size/255 + 16 per chunk) plus the headers: one allocation.
  out.reserve(content.size() + content.size() / 255 + chunks * 28 + kMagic);
  for (std::size_t at = 0; at < content.size(); at += chunkBytes) {
    const std::string_view chunk = content.substr(at, chunkBytes);
    const std::size_t header = out.size();
    out.append(kCompressed);
    putU32(out, static_cast<std::uint32_t>(chunk.size()));
    putU32(out, 0);
    const std::size_t payload = out.size();
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(chunk.size())));
    out.resize(payload + bound);
    const int n = LZ4_compress_default(chunk.data(), out.data() + payload, static_cast<int>(chunk.size()),
                                       static_cast<int>(bound));
    if (n > 0 && static_cast<std::size_t>(n) < chunk.size()) {
      out.resize(payload + static_cast<std::size_t>(n));
      out[header + 8] = static_cast<char>(n & 0xFF);
      out[header + 9] = static_cast<char>((n >> 8) & 0xFF);
      out[header + 10] = static_cast<char>((n >> 16) & 0xFF);
      out[header + 11] = static_cast<char>((n >> 24) & 0xFF);
    } else {
      // Nothing gained: keep the chunk as it is.
      out.resize(header);
      out.append(kStored);
      putU32(out, static_cast<std::uint32_t>(chunk.size()));
      out.append(chunk);
    }
  }
  out.append(kEnd);
  return out;
}

std::optional<std::string> BlobContainer::decode(std::string_view stored) {
  if (stored.size() > maxStoredBytes) return std::nullopt;
  // First walk the headers only, so that every size is checked before anything is allocated.
  std::vector<Block> blocks;
  std::size_t total = 0;
  std::size_t at = 0;
  while (true) {
    if (stored.size() - at < kMagic) return std::nullopt;
    const std::string_view magic = stored.substr(at, kMagic);
    at += kMagic;
    if (magic == kEnd) {
      if (at != stored.size()) return std::nullopt;
      break;
    }
    Block block{};
    if (magic == kCompressed) {
      if (stored.size() - at < 8) return std::nullopt;
      block.compressed = true;
      block.decoded = getU32(stored.data() + at);
      block.encoded = getU32(stored.data() + at + 4);
      at += 8;
      // LZ4 expands a byte to at most 255.
      std::size_t most = 0;
      if (__builtin_mul_overflow(block.encoded, std::size_t{255}, &most) ||
          __builtin_add_overflow(most, std::size_t{16}, &most) || block.decoded > most)
        return std::nullopt;
    } else if (magic == kStored) {
      if (stored.size() - at < 4) return std::nullopt;
      block.compressed = false;
      block.decoded = block.encoded = getU32(stored.data() + at);
      at += 4;
    } else {
      return std::nullopt;
    }
    if (stored.size() - at < block.encoded) return std::nullopt;
    block.offset = at;
    at += block.encoded;
    if (__builtin_add_overflow(total, block.decoded, &total) || total > maxContentBytes) return std::nullopt;
    blocks.push_back(block);
  }

  std::string out(total, '\0');
  std::size_t pos = 0;
  for (const Block& b : blocks) {
    if (b.compressed) {
      const std::size_t back = std::min(pos, kPrefix);
      // Every size is below maxStoredBytes, which fits an int.
      const int n = LZ4_decompress_safe_usingDict(stored.data() + b.offset, out.data() + pos,
                                                  static_cast<int>(b.encoded), static_cast<int>(b.decoded),
                                                  out.data() + pos - back, static_cast<int>(back));
      if (n < 0 || static_cast<std::size_t>(n) != b.decoded) return std::nullopt;
    } else if (b.decoded > 0) {
      std::memcpy(out.data() + pos, stored.data() + b.offset, b.decoded);
    }
    pos += b.decoded;
  }
  return out;
}

}  // namespace nimbar::storage
