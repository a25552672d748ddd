#include "kit/activity/geo_table.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace nimbar {

namespace {

constexpr std::size_t kMaxAddressTextBytes = 64;
constexpr GeoUInt128 kMax4 = 0xFFFFFFFFu;
constexpr GeoUInt128 kMax6 = ~GeoUInt128{0};

// Big-endian unsigned value of `width` bytes at `offset`, or none when it lies outside `bytes`.
std::optional<std::uint64_t> readBE(std::string_view bytes, std::int64_t offset, std::size_t width) {
  if (offset < 0) return std::nullopt;
  const auto off = static_cast<std::uint64_t>(offset);
  if (off > bytes.size() || bytes.size() - off < width) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[off + i]);
  return v;
}

bool ascends(std::string_view bytes, std::size_t from, std::uint64_t count, std::size_t width) {
  if (count == 0) return true;
  auto previous = readBE(bytes, static_cast<std::int64_t>(from), width);
  if (!previous) return false;
  for (std::uint64_t i = 1; i < count; ++i) {
    const auto v = readBE(bytes, static_cast<std::int64_t>(from + i * width), width);
    if (!v || *v <= *previous) return false;
    previous = v;
  }
  return true;
}

std::string trimmedLabel(std::string_view raw) {
  for (char c : raw)
    if (static_cast<std::uint8_t>(c) >= 0x80) return {};
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = raw.size();
  while (b < e && isBlank(raw[b])) ++b;
  while (e > b && isBlank(raw[e - 1])) --e;
  return std::string(raw.substr(b, e - b));
}

std::string text4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::optional<GeoAddress> from4(std::uint32_t a) {
  if (GeoAddress::isSpecial4(a)) return std::nullopt;
  return GeoAddress::v4(a);
}

}  // namespace

bool GeoAddress::isSpecial4(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  const std::uint32_t second = (a >> 16) & 0xFF;
  if (first == 0 || first == 10 || first == 127 || first >= 224) return true;
  if (first == 100 && ((a >> 22) & 3) == 1) return true;
  if (first == 169 && second == 254) return true;
  if (first == 172 && ((a >> 20) & 0xF) == 1) return true;
  if (first == 192 && second == 168) return true;
  if (first == 198 && ((a >> 17) & 0x7F) == 9) return true;
  return false;
}

std::optional<GeoAddress> GeoAddress::parse(std::string_view text) {
  if (text.size() > kMaxAddressTextBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string z(text);
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET, z.c_str(), b.data()) == 1) {
    return from4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]);
  }
  if (inet_pton(AF_INET6, z.c_str(), b.data()) != 1) return std::nullopt;
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped)
    return from4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15]);
  if (b[0] == 0x00 || b[0] == 0xFC || b[0] == 0xFD || b[0] == 0xFF) return std::nullopt;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return std::nullopt;
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | b[i];
  return GeoAddress::v6(prefix);
}

std::string GeoRange::text(Family family, GeoUInt128 value) {
  if (family == Family::v4) return text4(static_cast<std::uint32_t>(value));
  if ((value >> 32) == 0xFFFF) return "::ffff:" + text4(static_cast<std::uint32_t>(value));
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(value >> (112 - 16 * i));
  // The longest run of two or more zero groups, the leftmost of equal ones.
  std::size_t bestStart = 8, bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  const auto hex = [](std::uint16_t g) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const auto d = static_cast<std::size_t>((g >> shift) & 0xF);
      if (d != 0 || started || shift == 0) {
        s += kDigits[d];
        started = true;
      }
    }
    return s;
  };
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) s += ':';
      s += hex(groups[i]);
    }
    return s;
  };
  if (bestStart == 8) return join(0, 8);
  return join(0, bestStart) + "::" + join(bestStart + bestLength, 8);
}

std::optional<GeoTable> GeoTable::load(std::string_view data) {
  std::size_t cursor = 0;
  const auto take = [&](std::uint64_t n) -> std::optional<std::string_view> {
    if (data.size() - cursor < n) return std::nullopt;
    const auto piece = data.substr(cursor, static_cast<std::size_t>(n));
    cursor += static_cast<std::size_t>(n);
    return piece;
  };
  const auto magic = take(4);
  if (!magic || *magic != "NBGI") return std::nullopt;
  const auto version = take(1);
  if (!version || (*version)[0] != 1) return std::nullopt;
  const auto label = take(8);
  if (!label) return std::nullopt;
  const auto nBytes = take(2);
  if (!nBytes) return std::nullopt;
  const std::uint64_t n = *readBE(*nBytes, 0, 2);
  if (n < 1 || n > 256) return std::nullopt;
  const auto codeBytes = take(2 * n);
  if (!codeBytes) return std::nullopt;
  GeoTable table;
  table.codes_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto pair = codeBytes->substr(2 * i, 2);
    if (static_cast<std::uint8_t>(pair[0]) >= 0x80 || static_cast<std::uint8_t>(pair[1]) >= 0x80) return std::nullopt;
    table.codes_.emplace_back(pair);
  }
  const auto c4Bytes = take(4);
  const auto c6Bytes = take(4);
  if (!c4Bytes || !c6Bytes) return std::nullopt;
  const std::uint64_t c4 = *readBE(*c4Bytes, 0, 4);
  const std::uint64_t c6 = *readBE(*c6Bytes, 0, 4);
  // Bounds the counts before any table size is worked out from them.
  if (c4 > data.size() || c6 > data.size()) return std::nullopt;
  const std::size_t starts4 = cursor;
  if (!take(4 * c4)) return std::nullopt;
  const std::size_t idx4 = cursor;
  if (!take(c4)) return std::nullopt;
  const std::size_t starts6 = cursor;
  if (!take(8 * c6)) return std::nullopt;
  const std::size_t idx6 = cursor;
  if (!take(c6)) return std::nullopt;
  if (cursor != data.size()) return std::nullopt;
  if (c4 == 0 || c6 == 0) return std::nullopt;
  table.label_ = trimmedLabel(*label);
  if (*readBE(data, static_cast<std::int64_t>(starts4), 4) != 0 || *readBE(data, static_cast<std::int64_t>(starts6), 8) != 0)
    return std::nullopt;
  if (!ascends(data, starts4, c4, 4) || !ascends(data, starts6, c6, 8)) return std::nullopt;
  table.bytes_ = std::string(data);
  table.count4_ = static_cast<std::int64_t>(c4);
  table.count6_ = static_cast<std::int64_t>(c6);
  table.starts4_ = static_cast<std::int64_t>(starts4);
  table.idx4_ = static_cast<std::int64_t>(idx4);
  table.starts6_ = static_cast<std::int64_t>(starts6);
  table.idx6_ = static_cast<std::int64_t>(idx6);
  return table;
}

std::optional<std::uint64_t> GeoTable::value4(std::int64_t i) const {
  if (i < 0 || i >= count4_) return std::nullopt;
  return readBE(bytes_, starts4_ + 4 * i, 4);
}

std::optional<std::uint64_t> GeoTable::value6(std::int64_t i) const {
  if (i < 0 || i >= count6_) return std::nullopt;
  return readBE(bytes_, starts6_ + 8 * i, 8);
}

std::optional<std::string> GeoTable::countryAt(std::int64_t index, std::int64_t entry) const {
  if (entry < 0) return std::nullopt;
  const auto slot = readBE(bytes_, index + entry, 1);
  if (!slot || *slot == 0 || *slot >= codes_.size()) return std::nullopt;
  return codes_[static_cast<std::size_t>(*slot)];
}

std::optional<std::string> GeoTable::lookup(std::uint64_t a, bool v6) const {
  const std::int64_t count = v6 ? count6_ : count4_;
  std::int64_t lo = 0, hi = count - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const auto start = v6 ? value6(mid) : value4(mid);
    if (!start) return std::nullopt;
    if (a < *start) hi = mid - 1;
    else lo = mid + 1;
  }
  return countryAt(v6 ? idx6_ : idx4_, lo - 1);
}

std::optional<std::string> GeoTable::country(const GeoAddress& address) const {
  return lookup(address.value, address.family == GeoFamily::v6);
}

std::optional<std::string> GeoTable::country(std::string_view addressText) const {
  const auto address = GeoAddress::parse(addressText);
  if (!address) return std::nullopt;
  return country(*address);
}

bool GeoTable::isKnown(std::string_view code) const {
  if (code == "ZZ") return false;
  for (std::size_t i = 1; i < codes_.size(); ++i)
    if (codes_[i] == code) return true;
  return false;
}

std::vector<GeoRange> GeoTable::ranges(const std::set<std::string, std::less<>>& wanted) const {
  std::vector<bool> wantedSlot(codes_.size(), false);
  bool any = false;
  for (std::size_t i = 1; i < codes_.size(); ++i) {
    if (wanted.contains(codes_[i])) {
      wantedSlot[i] = true;
      any = true;
    }
  }
  std::vector<GeoRange> out;
  if (!any) return out;
  const auto collect = [&](GeoFamily family, std::int64_t count, std::int64_t index, GeoUInt128 max, auto start) {
    for (std::int64_t i = 0; i < count; ++i) {
      const auto slot = readBE(bytes_, index + i, 1);
      if (!slot) return;
      if (*slot >= wantedSlot.size() || !wantedSlot[static_cast<std::size_t>(*slot)]) continue;
      const auto first = start(i);
      if (!first) continue;
      GeoUInt128 last = max;
      if (i + 1 < count) {
        const auto next = start(i + 1);
        if (!next || *next <= *first) continue;
        last = *next - 1;
      }
      const auto& code = codes_[static_cast<std::size_t>(*slot)];
      if (!out.empty()) {
        auto& back = out.back();
        if (back.family == family && back.code == code && back.last != max && back.last + 1 == *first) {
          back.last = last;
          continue;
        }
      }
      out.push_back(GeoRange{family, *first, last, code});
    }
  };
  collect(GeoFamily::v4, count4_, idx4_, kMax4, [&](std::int64_t i) -> std::optional<GeoUInt128> {
    const auto v = value4(i);
    if (!v) return std::nullopt;
    return GeoUInt128{*v};
  });
  collect(GeoFamily::v6, count6_, idx6_, kMax6, [&](std::int64_t i) -> std::optional<GeoUInt128> {
    const auto v = value6(i);
    if (!v) return std::nullopt;
    return GeoUInt128{*v} << 64;
  });
  return out;
}

}  // namespace nimbar

std::size_t std::hash<nimbar::GeoRange>::operator()(const nimbar::GeoRange& r) const noexcept {
  std::size_t h = std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(r.family));
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (auto part : {r.first, r.last}) {
    mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(part >> 64)));
    mix(std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(part)));
  }
  mix(std::hash<std::string>{}(r.code));
  return h;
}
