// Field checks, IP address text and firewall address order, as tables.
#include <gtest/gtest.h>

#include "kit/gatewaywire/field_check.h"
#include "kit/gatewaywire/firewall_address.h"
#include "kit/gatewaywire/ip_text.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::outcome;

std::string fault(const GatewayFault& f) { return f ? f->detail : "ok"; }

TEST(Check, FieldChecksGiveTheirFirstFault) {
  const std::string s64(64, 'a'), s65(65, 'a');
  std::string host253;
  for (int i = 0; i < 4; ++i) host253 += std::string(i < 3 ? 63 : 61, 'a') + (i < 3 ? "." : "");
  ASSERT_EQ(host253.size(), 253u);
  const struct {
    GatewayFault got;
    const char* want;
  } cases[] = {
      {Check::identifier("p", s64, true), "ok"},
      {Check::identifier("p", s65, true), "p: longer than 64 bytes"},
      {Check::identifier("p", "-a", true), "p: not in the allowed form"},
      {Check::identifier("p", "aB", true), "p: not in the allowed form"},
      {Check::identifier("p", "a-", true), "ok"},
      {Check::identifier("p", "", false), "ok"},
      {Check::identifier("p", "", true), "p: empty"},
      {Check::text("p", "a\tb", 10, true), "p: control character"},
      {Check::text("p", "a\x7F", 10, true), "p: control character"},
      {Check::text("p", "a\xC2\x85", 10, true), "p: control character"},
      {Check::text("p", "a\xE2\x80\xA8", 10, true), "p: control character"},
      {Check::text("p", "caf\xC3\xA9 \xE2\x80\xA6", 10, true), "ok"},
      {Check::text("p", "\xC3\xA9\xC3\xA9\xC3\xA9", 5, true), "p: longer than 5 bytes"},
      {Check::text("p", "a\xC3", 5, true), "p: not valid UTF-8"},
      {Check::text("p", "", 5, false), "ok"},
      {Check::method("p", "GET"), "ok"},
      {Check::method("p", "get"), "p: not in the allowed form"},
      {Check::method("p", "M-1"), "p: not in the allowed form"},
      {Check::method("p", std::string(17, 'A')), "p: longer than 16 bytes"},
      {Check::method("p", ""), "p: empty"},
      {Check::host("p", "*.example.com", true), "p: a pattern is not a host"},
      {Check::host("p", "2001:DB8::1", true), "p: not an IP address in canonical form"},
      {Check::host("p", "2001:db8::1", true), "ok"},
      {Check::host("p", "192.0.2.1", true), "ok"},
      {Check::host("p", "localhost", true), "p: not in the allowed form"},
      {Check::host("p", "a.localhost", true), "p: not in the allowed form"},
      {Check::host("p", "a.123", true), "p: not in the allowed form"},
      {Check::host("p", "a.0xbeef", true), "p: not in the allowed form"},
      {Check::host("p", "a.0x", true), "p: not in the allowed form"},
      {Check::host("p", "a.0xbeeg", true), "ok"},
      {Check::host("p", "123.a1", true), "ok"},
      {Check::host("p", "Example.com", true), "p: not in the allowed form"},
      {Check::host("p", "fe80::1%eth0", true), "p: not in the allowed form"},
      {Check::host("p", host253, true), "ok"},
      {Check::host("p", host253 + "a", true), "p: longer than 253 bytes"},
      {Check::host("p", "", false), "ok"},
      {Check::host("p", "", true), "p: empty"},
      {Check::address("p", ""), "ok"},
      {Check::address("p", "example.com"), "p: not an IP address in canonical form"},
      {Check::address("p", std::string(46, '1')), "p: longer than 45 bytes"},
      {Check::port("p", 0), "ok"},
      {Check::port("p", 1), "ok"},
      {Check::port("p", 65535), "ok"},
      {Check::port("p", -1), "p: not a port from 1 to 65535"},
      {Check::port("p", 65536), "p: not a port from 1 to 65535"},
      {Check::requestPath("p", "*"), "ok"},
      {Check::requestPath("p", "/"), "ok"},
      {Check::requestPath("p", "/a?b=c"), "ok"},
      {Check::requestPath("p", "/a b"), "p: not an origin-form path"},
      {Check::requestPath("p", "https://example.com/"), "p: not an origin-form path"},
      {Check::requestPath("p", ""), "p: empty"},
      {Check::requestPath("p", "/\t"), "p: control character"},
      {Check::requestPath("p", "/" + std::string(8192, 'a')), "p: longer than 8192 bytes"},
      {Check::count("p", 9'007'199'254'740'991u), "ok"},
      {Check::count("p", 9'007'199'254'740'992u), "p: above 2^53 - 1"},
      {Check::time("p", 0, false), "ok"},
      {Check::time("p", 0, true), "p: not a time in microseconds since 1970"},
      {Check::time("p", -1, false), "p: not a time in microseconds since 1970"},
      {Check::time("p", 9'007'199'254'740'992, false), "p: not a time in microseconds since 1970"},
      {Check::time("p", 1, true), "ok"},
      {Check::time("p", 9'007'199'254'740'991, true), "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(fault(cases[i].got), cases[i].want) << "case " << i;
}

TEST(Check, Predicates) {
  const struct {
    const char* text;
    bool path;
  } paths[] = {{"/", true},         {"/a/", true},     {"/a/**", true},    {"/a/*/b", true}, {"/a/**/b", false},
               {"/a*", false},      {"/a//b", false},  {"a/b", false},     {"", false},      {"/\x01\xC3", true},
               {"/a b", false},     {"/*", true},      {"/**", true}};
  for (const auto& c : paths) EXPECT_EQ(Check::isPathPattern(c.text), c.path) << c.text;
  const struct {
    const char* text;
    bool cidr;
  } cidrs[] = {{"10.0.0.0/8", true},      {"10.0.0.1/8", false},  {"10.0.0.0/08", false}, {"10.0.0.0/+8", false},
               {"10.0.0.0/33", false},    {"::/129", false},      {"::/0", true},         {"10.0.0.0/0", false},
               {"0.0.0.0/0", true},       {"10.0.0.0/8/1", false}, {"2001:db8::/32", true}, {"2001:DB8::/32", false},
               {"10.0.0.0/ 8", false},    {"10.0.0.0", false},    {"10.1.0.0/15", false}, {"10.2.0.0/15", true}};
  for (const auto& c : cidrs) EXPECT_EQ(Check::isMaskedCIDR(c.text), c.cidr) << c.text;
  EXPECT_TRUE(Check::isHostPattern("*.example.com"));
  EXPECT_FALSE(Check::isHostPattern("*.*.example.com"));
  EXPECT_FALSE(Check::isHostPattern("a..b"));
  EXPECT_FALSE(Check::isHostPattern("a.b."));
  EXPECT_FALSE(Check::isHostPattern(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(Check::isHeaderNameByte('~'));
  EXPECT_FALSE(Check::isHeaderNameByte('`'));
  EXPECT_FALSE(Check::isHeaderNameByte('A'));
  EXPECT_FALSE(Check::isHeaderNameByte(0xE9));
}

TEST(RecordDecode, OneOfAndRequired) {
  const std::string_view allowed[] = {"udp", "http", "dns"};
  EXPECT_EQ(outcome(RecordDecode::oneOf("protocol", "HTTP", allowed)), "message refused: protocol: not one of dns, http, udp");
  EXPECT_EQ(outcome(RecordDecode::oneOf("protocol", "udp", allowed)), "ok");
  const std::vector<std::string> seen = {"a"};
  EXPECT_EQ(outcome(RecordDecode::required(seen, {"a", "c", "b"})),
            "frame does not match the schema: $.body: missing field c");
}

TEST(IPText, CanonicalForms) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2", nullptr},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"fe80::1%en0", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.0/8", nullptr},
      {" 10.0.0.1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = IPText::canonical(c.text);
    if (c.canonical == nullptr)
      EXPECT_FALSE(got.has_value()) << c.text;
    else
      EXPECT_EQ(got.value_or("<none>"), c.canonical) << c.text;
  }
  EXPECT_FALSE(IPText::bytes(std::string("10.0.0.1\0", 9)).has_value());
  EXPECT_FALSE(IPText::bytes("1111:2222:3333:4444:5555:6666:255.255.255.255 ").has_value());
  EXPECT_FALSE(IPText::isCanonical("192.000.2.1"));
}

TEST(FirewallAddress, CanonicalOnlyAndOrdered) {
  EXPECT_TRUE(FirewallAddress::fromCanonical("10.0.0.1"));
  EXPECT_FALSE(FirewallAddress::fromCanonical("010.0.0.1"));
  EXPECT_FALSE(FirewallAddress::fromCanonical("::ffff:10.0.0.1"));
  EXPECT_FALSE(FirewallAddress::fromCanonical("2001:DB8::1"));
  const char* ordered[] = {"0.0.0.0", "10.0.0.1", "255.255.255.255", "::", "::1", "2001:db8::1",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
  for (std::size_t i = 0; i < std::size(ordered); ++i)
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      const auto a = *FirewallAddress::fromCanonical(ordered[i]);
      const auto b = *FirewallAddress::fromCanonical(ordered[j]);
      EXPECT_EQ(a.isBelow(b), i < j) << ordered[i] << " " << ordered[j];
    }
}

}  // namespace
}  // namespace nimbar
