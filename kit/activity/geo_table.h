// The IP-range country table: a read-only "NBGI" file that maps IPv4 ranges and IPv6 /64 prefixes
// to two-letter country codes. The loader is strict (the file is accepted exactly when every rule
// of the format holds); after that, every read is bounds-checked against the stored bytes, so
// lookups never fail: what cannot be read counts as no country.
//
// Layout, all integers unsigned big-endian:
//   "NBGI" | version 1 (u8) | label (8 ASCII bytes) | N (u16, 1..256) | N codes of 2 ASCII bytes |
//   C4 (u32) | C6 (u32) | C4 IPv4 starts (u32) | C4 index bytes | C6 IPv6 /64 starts (u64) |
//   C6 index bytes
// Slot 0 of the codes is the no-country slot; an index byte of 0 or of N or more names no country.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbar {

__extension__ using GeoUInt128 = unsigned __int128;

enum class GeoFamily : std::uint8_t { v4 = 0, v6 = 1 };

// An address ready for lookup: the IPv4 address as a 32-bit value, or the upper 64 bits of an
// IPv6 address (the table resolves IPv6 at /64 granularity).
struct GeoAddress {
  GeoFamily family = GeoFamily::v4;
  std::uint64_t value = 0;

  static GeoAddress v4(std::uint32_t a) { return {GeoFamily::v4, a}; }
  static GeoAddress v6(std::uint64_t prefix) { return {GeoFamily::v6, prefix}; }

  // Address text to a lookup value; none for text that does not convert, for special IPv4 blocks
  // (also inside IPv4-mapped IPv6), and for ::/8, fc00::/7, fe80::/10 and ff00::/8.
  static std::optional<GeoAddress> parse(std::string_view text);
  // Unspecified, private, loopback, shared, link-local, benchmarking and multicast-and-above blocks.
  static bool isSpecial4(std::uint32_t a);

  bool operator==(const GeoAddress&) const = default;
};

// One address range of one country; IPv4 values are plain 32-bit values, IPv6 values full 128-bit.
struct GeoRange {
  using Family = GeoFamily;

  Family family = Family::v4;
  GeoUInt128 first = 0;
  GeoUInt128 last = 0;
  std::string code;

  // Dotted decimal for v4; for v6 the RFC 5952 form, with a dotted tail only for ::ffff:0:0/96.
  static std::string text(Family family, GeoUInt128 value);
  std::string firstText() const { return text(family, first); }
  std::string lastText() const { return text(family, last); }

  bool operator==(const GeoRange&) const = default;
};

class GeoTable {
 public:
  // The table of a file's bytes, or none when the bytes break any rule of the format.
  static std::optional<GeoTable> load(std::string_view data);

  const std::string& label() const { return label_; }
  const std::vector<std::string>& codes() const { return codes_; }

  std::optional<std::string> country(std::string_view addressText) const;
  // No special-address test here: `GeoAddress::parse` applies it.
  std::optional<std::string> country(const GeoAddress& address) const;
  // True for a code in slots 1 to N-1, except "ZZ"; exact comparison.
  bool isKnown(std::string_view code) const;
  // The ranges of the given codes: IPv4 before IPv6, each family ascending, neighbours of one code
  // joined.
  std::vector<GeoRange> ranges(const std::set<std::string, std::less<>>& wanted) const;

 private:
  GeoTable() = default;

  std::optional<std::uint64_t> value4(std::int64_t i) const;
  std::optional<std::uint64_t> value6(std::int64_t i) const;
  std::optional<std::string> countryAt(std::int64_t index, std::int64_t entry) const;
  std::optional<std::string> lookup(std::uint64_t a, bool v6) const;

  std::string label_;
  std::vector<std::string> codes_;
  std::string bytes_;
  std::int64_t count4_ = 0;
  std::int64_t count6_ = 0;
  std::int64_t starts4_ = 0;
  std::int64_t idx4_ = 0;
  std::int64_t starts6_ = 0;
  std::int64_t idx6_ = 0;
};

}  // namespace nimbar

template <>
struct std::hash<nimbar::GeoRange> {
  std::size_t operator()(const nimbar::GeoRange& r) const noexcept;
};
