#include "kit/activity/geo_table.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace nimbar::test {
namespace {

// Builds an "NBGI" file in memory.
struct Nbgi {
  std::string label = "test    ";
  std::vector<std::string> codes{"--"};
  std::vector<std::pair<std::uint32_t, std::uint8_t>> v4{{0, 0}};
  std::vector<std::pair<std::uint64_t, std::uint8_t>> v6{{0, 0}};
  int version = 1;

  static void be(std::string& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string bytes() const {
    std::string out = "NBGI";
    out += static_cast<char>(version);
    out += label;
    be(out, codes.size(), 2);
    for (const auto& c : codes) out += c;
    be(out, v4.size(), 4);
    be(out, v6.size(), 4);
    for (const auto& [s, i] : v4) be(out, s, 4);
    for (const auto& [s, i] : v4) out += static_cast<char>(i);
    for (const auto& [s, i] : v6) be(out, s, 8);
    for (const auto& [s, i] : v6) out += static_cast<char>(i);
    return out;
  }
  GeoTable table() const {
    auto t = GeoTable::load(bytes());
    EXPECT_TRUE(t.has_value());
    return t.value();
  }
};

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// A table with a few countries: DE for 1.0.0.0/8, US above 2.0.0.0 up to 8.255.255.255, FR from
// 9.0.0.0 up; IPv6 2000::/3 split between DE and JP, with a top-bit start for US.
Nbgi sample() {
  Nbgi f;
  f.codes = {"--", "DE", "US", "FR", "JP", "ZZ"};
  f.v4 = {{0, 0}, {ip4(1, 0, 0, 0), 1}, {ip4(2, 0, 0, 0), 2}, {ip4(9, 0, 0, 0), 3}};
  f.v6 = {{0, 0}, {0x2000000000000000, 1}, {0x2001000000000000, 4}, {0x3000000000000000, 0}, {0x8000000000000000, 2}};
  return f;
}

TEST(GeoTable, SmallestValidFileLoadsAndResolvesNothing) {
  const Nbgi f;
  EXPECT_EQ(f.bytes().size(), 39u);
  const auto t = f.table();
  EXPECT_EQ(t.label(), "test");
  EXPECT_EQ(t.codes(), std::vector<std::string>{"--"});
  EXPECT_EQ(t.country("8.8.8.8"), std::nullopt);
  EXPECT_EQ(t.country("2001:db8::1"), std::nullopt);
}

TEST(GeoTable, RefusesFilesThatBreakTheFormat) {
  const auto with = [](auto change) {
    Nbgi f = sample();
    change(f);
    return f.bytes();
  };
  const std::string good = sample().bytes();
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"wrong magic", "NBGX" + good.substr(4)},
      {"version 0", with([](Nbgi& f) { f.version = 0; })},
      {"version 2", with([](Nbgi& f) { f.version = 2; })},
      {"no countries", with([](Nbgi& f) { f.codes.clear(); })},
      {"257 countries", with([](Nbgi& f) { f.codes.assign(257, "AA"); })},
      {"code byte 0x80", with([](Nbgi& f) { f.codes[1] = "D\x80"; })},
      {"no IPv4 entry", with([](Nbgi& f) { f.v4.clear(); })},
      {"no IPv6 entry", with([](Nbgi& f) { f.v6.clear(); })},
      {"one byte more", good + '\0'},
      {"one byte less", good.substr(0, good.size() - 1)},
      {"first IPv4 start not 0", with([](Nbgi& f) { f.v4[0].first = 1; })},
      {"first IPv6 start not 0", with([](Nbgi& f) { f.v6[0].first = 1; })},
      {"equal neighbours", with([](Nbgi& f) { f.v4[2].first = f.v4[1].first; })},
      {"descending", with([](Nbgi& f) { std::swap(f.v6[1].first, f.v6[2].first); })},
      {"empty", ""},
      {"header only", good.substr(0, 13)},
  };
  for (const auto& c : cases) EXPECT_FALSE(GeoTable::load(c.bytes).has_value()) << c.what;
  // A count larger than the whole file is refused before any size is worked out from it.
  std::string huge = Nbgi{}.bytes();
  huge.replace(17, 4, "\xff\xff\xff\xff");
  EXPECT_FALSE(GeoTable::load(huge).has_value());
}

TEST(GeoTable, AcceptsFormatEdges) {
  Nbgi many;
  many.codes.assign(256, "AA");
  EXPECT_TRUE(GeoTable::load(many.bytes()).has_value());

  Nbgi label;
  label.label = "\tgeo v1 ";
  EXPECT_EQ(label.table().label(), "geo v1");
  label.label = "caf\xc3\xa9   ";
  EXPECT_EQ(label.table().label(), "");

  // An index byte of N or more loads, and names no country.
  Nbgi index;
  index.codes = {"--", "DE"};
  index.v4 = {{0, 1}, {ip4(5, 0, 0, 0), 2}, {ip4(6, 0, 0, 0), 200}};
  const auto t = index.table();
  EXPECT_EQ(t.country(GeoAddress::v4(ip4(4, 0, 0, 0))), "DE");
  EXPECT_EQ(t.country(GeoAddress::v4(ip4(5, 0, 0, 0))), std::nullopt);
  EXPECT_EQ(t.country(GeoAddress::v4(ip4(6, 0, 0, 0))), std::nullopt);
}

TEST(GeoTable, LooksUpEntryBoundaries) {
  const auto t = sample().table();
  struct Case {
    std::uint32_t address;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {ip4(0, 255, 255, 255), std::nullopt}, {ip4(1, 0, 0, 0), "DE"},      {ip4(1, 255, 255, 255), "DE"},
      {ip4(2, 0, 0, 0), "US"},               {ip4(8, 255, 255, 255), "US"}, {ip4(9, 0, 0, 0), "FR"},
      {0xFFFFFFFF, "FR"},  // no special-address test on a GeoAddress
  };
  for (const auto& c : cases) EXPECT_EQ(t.country(GeoAddress::v4(c.address)), c.country) << c.address;
  EXPECT_EQ(t.country(GeoAddress::v6(0x1fffffffffffffff)), std::nullopt);
  EXPECT_EQ(t.country(GeoAddress::v6(0x2000000000000000)), "DE");
  EXPECT_EQ(t.country(GeoAddress::v6(0x2001000000000000)), "JP");
  EXPECT_EQ(t.country(GeoAddress::v6(0x7fffffffffffffff)), std::nullopt);
  EXPECT_EQ(t.country(GeoAddress::v6(0x8000000000000000)), "US");  // unsigned order
  EXPECT_EQ(t.country(GeoAddress::v6(0xffffffffffffffff)), "US");
}

TEST(GeoTable, ResolvesAddressTextAndSkipsSpecialBlocks) {
  Nbgi f;
  f.codes = {"--", "XX"};
  f.v4 = {{0, 1}};
  f.v6 = {{0, 1}};
  const auto t = f.table();
  const char* none[] = {
      "10.1.2.3", "192.168.0.1", "100.64.0.1", "198.19.255.255", "224.0.0.1", "255.255.255.255", "127.0.0.1",
      "0.1.2.3", "169.254.1.1", "172.16.0.1", "172.31.255.255",
      "::ffff:10.0.0.1", "::1", "::", "::8.8.8.8", "fc00::1", "fd12::1", "ff02::1", "fe80::1", "febf::1",
      " 8.8.8.8", "8.8.8.8 ", "[2001:db8::1]", "fe80::1%eth0", "2001:db8::1%1", "8.8.8.0/24", "01.2.3.4",
      "1.2.3", "0x8.8.8.8", "", "not an address", "2001:db8::1::2",
  };
  for (const char* text : none) EXPECT_EQ(t.country(text), std::nullopt) << text;
  const char* found[] = {
      "8.8.8.8", "100.128.0.1", "198.20.0.1", "172.32.0.1", "192.0.2.1", "::ffff:8.8.8.8", "::ffff:808:808",
      "fec0::1", "2001:db8::1", "2001:DB8::1", "fe00::1",
  };
  for (const char* text : found) EXPECT_EQ(t.country(text), "XX") << text;

  EXPECT_EQ(GeoAddress::parse("::ffff:8.8.8.8"), GeoAddress::v4(ip4(8, 8, 8, 8)));
  EXPECT_EQ(GeoAddress::parse("2001:db8::1"), GeoAddress::parse("2001:db8::ffff:ffff:ffff:ffff"));
  EXPECT_EQ(GeoAddress::parse(std::string_view("8.8.8.8\0", 8)), std::nullopt);
  EXPECT_EQ(GeoAddress::parse("2001:0db8:0000:0000:0000:0000:0000:0001"), GeoAddress::v6(0x20010db800000000));
}

TEST(GeoTable, KnowsOnlyCountrySlots) {
  Nbgi f;
  f.codes = {"AQ", "DE", "ZZ"};
  const auto t = f.table();
  EXPECT_TRUE(t.isKnown("DE"));
  EXPECT_FALSE(t.isKnown("ZZ"));
  EXPECT_FALSE(t.isKnown("AQ"));  // slot 0
  EXPECT_FALSE(t.isKnown("de"));
  EXPECT_FALSE(t.isKnown(""));
}

TEST(GeoTable, RangesJoinNeighboursAndEndAtTheTop) {
  Nbgi f;
  f.codes = {"--", "DE", "US", "FR"};
  f.v4 = {{0, 0}, {ip4(1, 0, 0, 0), 1}, {ip4(2, 0, 0, 0), 1}, {ip4(3, 0, 0, 0), 2}, {ip4(4, 0, 0, 0), 1}, {ip4(9, 0, 0, 0), 3}};
  f.v6 = {{0, 0}, {0x2000000000000000, 3}, {0x2001000000000000, 0}};
  const auto t = f.table();
  const std::vector<GeoRange> de{
      {GeoFamily::v4, ip4(1, 0, 0, 0), ip4(2, 255, 255, 255), "DE"},
      {GeoFamily::v4, ip4(4, 0, 0, 0), ip4(8, 255, 255, 255), "DE"},
  };
  EXPECT_EQ(t.ranges({"DE"}), de);
  const auto fr = t.ranges({"FR", "XX"});
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(fr[0], (GeoRange{GeoFamily::v4, ip4(9, 0, 0, 0), 0xFFFFFFFF, "FR"}));
  EXPECT_EQ(fr[1].firstText(), "2000::");
  EXPECT_EQ(fr[1].lastText(), "2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  const auto mixed = t.ranges({"DE", "US"});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[1].code, "US");
  EXPECT_TRUE(t.ranges({}).empty());
  EXPECT_TRUE(t.ranges({"XX"}).empty());
  EXPECT_TRUE(t.ranges({"--"}).empty());

  // The last IPv6 entry runs to the top of the space, and nothing joins onto it.
  Nbgi top;
  top.codes = {"--", "JP"};
  top.v6 = {{0, 0}, {0xffffffffffffffff, 1}};
  const auto r = top.table().ranges({"JP"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].last, ~GeoUInt128{0});
  EXPECT_EQ(r[0].lastText(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST(GeoRange, WritesAddressText) {
  const auto v6 = [](std::array<std::uint16_t, 8> groups) {
    GeoUInt128 v = 0;
    for (auto g : groups) v = (v << 16) | g;
    return GeoRange::text(GeoFamily::v6, v);
  };
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0");
  EXPECT_EQ(v6({0, 0, 0, 0, 0, 0xffff, 0x0808, 0x0808}), "::ffff:8.8.8.8");
  EXPECT_EQ(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");
  EXPECT_EQ(v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1");
  EXPECT_EQ(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1");
  EXPECT_EQ(v6({0xABCD, 0, 0, 0, 0, 0, 0, 0}), "abcd::");
  EXPECT_EQ(v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
  EXPECT_EQ(GeoRange::text(GeoFamily::v4, ip4(192, 0, 2, 1)), "192.0.2.1");
  EXPECT_EQ(GeoRange::text(GeoFamily::v4, 0), "0.0.0.0");
  EXPECT_EQ(std::unordered_set<GeoRange>({GeoRange{GeoFamily::v4, 1, 2, "DE"}, GeoRange{GeoFamily::v4, 1, 2, "DE"}}).size(), 1u);
}

}  // namespace
}  // namespace nimbar::test
