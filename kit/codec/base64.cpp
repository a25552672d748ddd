#include "kit/codec/base64.h"

#include <array>
#include <cstdint>

namespace nimbar {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Appends the encoding of the n bytes at p to `out`, writing through a pointer: a push_back per
// character costs several times the encoding itself on large payloads.
template <class Out>
void encodeTo(const unsigned char* p, std::size_t n, Out& out) {
  const std::size_t before = out.size();
  out.resize(before + (n + 2) / 3 * 4);
  char* o = out.data() + before;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

// Decodes into `out` (appending). Returns false on any deviation from the canonical form; `out`
// may then hold part of the bytes, which the callers drop.
template <class Out, class Byte>
bool decodeTo(std::string_view text, Out& out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = (pad == 0) ? n : n - 4;
  const std::size_t before = out.size();
  out.resize(before + full / 4 * 3);
  Byte* o = out.data() + before;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    if ((a | b | c | d) < 0) return false;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<Byte>(v >> 16);
    o[1] = static_cast<Byte>((v >> 8) & 0xff);
    o[2] = static_cast<Byte>(v & 0xff);
    o += 3;
  }
  if (pad == 0) return true;
  const std::size_t i = n - 4;
  const int a = kDecode[s[i]], b = kDecode[s[i + 1]];
  if ((a | b) < 0) return false;
  if (pad == 2) {
    if ((b & 0x0f) != 0) return false;  // bits past the last byte must be zero
    out.push_back(static_cast<Byte>((a << 2) | (b >> 4)));
    return true;
  }
  const int c = kDecode[s[i + 2]];
  if (c < 0 || (c & 0x03) != 0) return false;
  out.push_back(static_cast<Byte>((a << 2) | (b >> 4)));
  out.push_back(static_cast<Byte>(((b & 0x0f) << 4) | (c >> 2)));
  return true;
}

}  // namespace

std::string base64Encode(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encodeTo(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encodeTo(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  if (!decodeTo<Bytes, std::byte>(text, out)) return std::nullopt;
  return out;
}

bool base64DecodeInto(std::string_view text, std::string& out) {
  const auto before = out.size();
  out.reserve(before + text.size() / 4 * 3);
  if (!decodeTo<std::string, char>(text, out)) {
    out.resize(before);
    return false;
  }
  return true;
}

}  // namespace nimbar
