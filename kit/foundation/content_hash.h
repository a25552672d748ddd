// SHA-256 content hashes written as 64 lowercase hexadecimal characters: the names of
// content-addressed blobs, configuration hashes and image keys.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace nimbar {

struct ContentHash {
  static std::string sha256Hex(std::span<const std::byte> bytes);
  // A text's UTF-8 bytes as they stand: no terminator, no normalisation.
  static std::string sha256Hex(std::string_view text);
  // Several pieces hashed in order as one input.
  static std::string sha256Hex(std::span<const std::string_view> pieces);
  static std::string sha256Hex(std::initializer_list<std::string_view> pieces) {
    return sha256Hex(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }

  // Exactly 64 bytes, each 0-9 or a-f. Test any hash taken from a file, a row or a caller with
  // this before it names a path or a query.
  static bool isSHA256Hex(std::string_view text) noexcept;
};

// A SHA-256 fed piece by piece, for inputs too large to hold at once (disk images).
class SHA256Stream {
 public:
  SHA256Stream();
  void update(std::span<const std::byte> bytes);
  // The digest as 64 lowercase hexadecimal characters; the stream is done afterwards.
  std::string finishHex();
  // The 32 raw digest bytes; the stream is done afterwards.
  std::array<std::byte, 32> finishBytes();
  // The digest of what was fed so far, leaving this stream open for more.
  std::array<std::byte, 32> digestSoFar() const;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace nimbar
