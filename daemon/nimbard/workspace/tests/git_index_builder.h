// Builds git index files byte by byte for the reader's tests: any version, hash size, flags,
// extensions and trailer, including damaged ones.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbar::daemon::testing {

struct IndexEntry {
  IndexEntry(std::string p, std::uint32_t m = 0100644, std::optional<std::uint16_t> extended = std::nullopt,
             std::optional<std::uint16_t> stored = std::nullopt, std::uint16_t s = 0)
      : path(std::move(p)), mode(m), extendedFlags(extended), storedLength(stored), stage(s) {}
  std::string path;
  std::uint32_t mode = 0100644;
  std::optional<std::uint16_t> extendedFlags;  // sets flag bit 14 and writes this word
  std::optional<std::uint16_t> storedLength;   // default: min(path length, 0xFFF)
  std::uint16_t stage = 0;
};

enum class Trailer { hash, zero, none };

inline void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

inline std::string varint(std::size_t value) {
  unsigned char buf[16];
  std::size_t pos = sizeof buf - 1;
  buf[pos] = static_cast<unsigned char>(value & 127);
  while (value >>= 7) {
    --value;
    buf[--pos] = static_cast<unsigned char>(128 | (value & 127));
  }
  return std::string(reinterpret_cast<char*>(buf + pos), sizeof buf - pos);
}

inline std::string digest(const std::string& bytes, int hashSize) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, hashSize == 20 ? EVP_sha1() : EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

inline std::string buildIndex(std::uint32_t version, const std::vector<IndexEntry>& entries, int hashSize = 20,
                              const std::vector<std::pair<std::string, std::string>>& extensions = {},
                              Trailer trailer = Trailer::hash) {
  std::string out = "DIRC";
  put32(out, version);
  put32(out, static_cast<std::uint32_t>(entries.size()));
  std::string previous;
  for (const IndexEntry& e : entries) {
    const std::size_t start = out.size();
    out.append(24, '\0');
    put32(out, e.mode);
    out.append(12, '\0');
    out.append(static_cast<std::size_t>(hashSize), '\x11');
    std::uint32_t flags = e.storedLength ? *e.storedLength : static_cast<std::uint32_t>(std::min<std::size_t>(e.path.size(), 0xFFF));
    flags |= static_cast<std::uint32_t>(e.stage) << 12;
    if (e.extendedFlags) flags |= 0x4000;
    put16(out, flags);
    if (e.extendedFlags) put16(out, *e.extendedFlags);
    if (version == 4) {
      std::size_t common = 0;
      while (common < previous.size() && common < e.path.size() && previous[common] == e.path[common]) ++common;
      out += varint(previous.size() - common);
      out += e.path.substr(common);
      out.push_back('\0');
    } else {
      out += e.path;
      const std::size_t length = ((out.size() - start) + 8) & ~std::size_t{7};
      out.append(start + length - out.size(), '\0');
    }
    previous = e.path;
  }
  for (const auto& [signature, data] : extensions) {
    out += signature;
    put32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
  }
  if (trailer == Trailer::hash) out += digest(out, hashSize);
  if (trailer == Trailer::zero) out.append(static_cast<std::size_t>(hashSize), '\0');
  return out;
}

}  // namespace nimbar::daemon::testing
