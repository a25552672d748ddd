#include "kit/foundation/content_hash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "kit/foundation/nimbar_error.h"

namespace nimbar {

namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string hex(const std::array<unsigned char, kDigestBytes>& digest) {
  std::string out(2 * kDigestBytes, '\0');
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
  return out;
}

// OpenSSL fails here only when it cannot allocate or its SHA-256 is unavailable; a made-up hash
// would be worse than an error.
[[noreturn]] void digestFailed() { throw NimbarError(NimbarError::Code::internal, "SHA-256 failed."); }

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

std::string digestPieces(std::span<const std::string_view> pieces) {
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) digestFailed();
  for (const auto piece : pieces)
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) digestFailed();
  std::array<unsigned char, kDigestBytes> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != kDigestBytes) digestFailed();
  return hex(digest);
}

}  // namespace

std::string ContentHash::sha256Hex(std::span<const std::byte> bytes) {
  const std::string_view piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return digestPieces({&piece, 1});
}

std::string ContentHash::sha256Hex(std::string_view text) { return digestPieces({&text, 1}); }

std::string ContentHash::sha256Hex(std::span<const std::string_view> pieces) { return digestPieces(pieces); }

void SHA256Stream::Free::operator()(evp_md_ctx_st* c) const noexcept { EVP_MD_CTX_free(c); }

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) digestFailed();
}

void SHA256Stream::update(std::span<const std::byte> bytes) {
  if (!ctx_ || EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) digestFailed();
}

std::string SHA256Stream::finishHex() {
  std::array<unsigned char, kDigestBytes> digest{};
  unsigned int length = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != kDigestBytes) digestFailed();
  ctx_.reset();
  return hex(digest);
}

std::array<std::byte, 32> SHA256Stream::finishBytes() {
  std::array<std::byte, 32> digest{};
  unsigned int length = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != kDigestBytes)
    digestFailed();
  ctx_.reset();
  return digest;
}

std::array<std::byte, 32> SHA256Stream::digestSoFar() const {
  SHA256Stream copy;
  if (!ctx_ || !copy.ctx_ || EVP_MD_CTX_copy_ex(copy.ctx_.get(), ctx_.get()) != 1) digestFailed();
  return copy.finishBytes();
}

bool ContentHash::isSHA256Hex(std::string_view text) noexcept {
  if (text.size() != 2 * kDigestBytes) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace nimbar
