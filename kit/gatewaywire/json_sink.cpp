#include "kit/gatewaywire/json_sink.h"

#include <array>
#include <charconv>
#include <cstring>

namespace nimbar {

namespace {

// Bytes each input byte takes once escaped: 6 for "\u00XX", 2 for a backslash escape, else 1.
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = 1;
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 6;
  t['<'] = t['>'] = t['&'] = 6;
  t['"'] = t['\\'] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void JSONSink::raw(std::string_view text) noexcept {
  if (buffer_ != nullptr && count_ + text.size() <= capacity_) {
    std::memcpy(buffer_ + count_, text.data(), text.size());
    count_ += text.size();
    return;
  }
  if (buffer_ == nullptr) {
    count_ += text.size();
    return;
  }
  for (char c : text) byte(static_cast<std::uint8_t>(c));
}

void JSONSink::escaped(std::uint8_t b) noexcept {
  switch (kEscapedLength[b]) {
    case 1: byte(b); return;
    case 2: byte('\\'); byte(b); return;
    default:
      byte('\\'); byte('u'); byte('0'); byte('0');
      byte(static_cast<std::uint8_t>(kHex[b >> 4]));
      byte(static_cast<std::uint8_t>(kHex[b & 0xF]));
      return;
  }
}

void JSONSink::escapedRun(const std::uint8_t* p, std::size_t n) noexcept {
  if (buffer_ == nullptr) {
    if (full()) return;
    std::uint64_t add = 0;
    for (std::size_t i = 0; i < n; ++i) add += kEscapedLength[p[i]];
    count_ += add;
    return;
  }
  std::size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escape in one go.
    std::size_t j = i;
    while (j < n && kEscapedLength[p[j]] == 1) ++j;
    if (j > i) {
      raw(std::string_view(reinterpret_cast<const char*>(p + i), j - i));
      i = j;
    }
    if (i < n) escaped(p[i++]);
  }
}

void JSONSink::string(std::string_view text) noexcept {
  byte('"');
  escapedRun(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  byte('"');
}

void JSONSink::string(std::span<const std::byte> bytes) noexcept {
  byte('"');
  escapedRun(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  byte('"');
}

void JSONSink::strings(const std::vector<std::string>& list) noexcept {
  byte('[');
  for (std::size_t i = 0; i < list.size() && !full(); ++i) {
    if (i > 0) byte(',');
    string(list[i]);
  }
  byte(']');
}

void JSONSink::integer(std::int64_t value) noexcept {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

}  // namespace nimbar
