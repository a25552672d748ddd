#include <gtest/gtest.h>

#include "config/model/testing/tree_literal.h"
#include "config/validation/meaning_checks.h"

namespace nimbar::config {
namespace {

using testing::treeFromJSON;

std::string addressProblem(std::string_view entry) {
  auto p = FirewallChecks::addressProblem(entry);
  return p ? p->problem : "";
}

TEST(FirewallChecks, AddressesAndRanges) {
  for (std::string_view ok : {"203.0.113.7", "2001:db8::1", "203.0.113.0/24", "2001:db8::/32", "0.0.0.0/0", "::/0",
                              "10.0.0.1/8", "2001:0db8::1", "::/79", "::ffff:0:0/96", "::ffff:10.0.0.0/104",
                              "::ffff:1.2.3.4", "10.0.0.0/0"})
    EXPECT_EQ(addressProblem(ok), "") << ok;
  struct Case {
    std::string entry;
    std::string problem;
  } cases[] = {
      {"fe80::1%en0", R"("fe80::1%en0" has a zone id (the part after %))"},
      {"010.0.0.1", R"("010.0.0.1" has a part of an IPv4 address with a leading zero, which some tools read as octal)"},
      {"::ffff:010.0.0.1", R"("::ffff:010.0.0.1" has a part of an IPv4 address with a leading zero, which some tools read as octal)"},
      {"10.0.0.01/24", R"("10.0.0.01/24" has a part of an IPv4 address with a leading zero, which some tools read as octal)"},
      {"10.0.0.0/", R"("10.0.0.0/" has the prefix length ""; an IPv4 range takes 0 to 32)"},
      {"10.0.0.0/33", R"("10.0.0.0/33" has the prefix length "33"; an IPv4 range takes 0 to 32)"},
      {"10.0.0.0/033", R"("10.0.0.0/033" has the prefix length "033"; an IPv4 range takes 0 to 32)"},
      {"::/129", R"("::/129" has the prefix length "129"; an IPv6 range takes 0 to 128)"},
      {"10.0.0.0/0024", R"("10.0.0.0/0024" has the prefix length "0024"; an IPv4 range takes 0 to 32)"},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" has the prefix length "+8"; an IPv4 range takes 0 to 32)"},
      {"10.0.0.0/ 8", R"("10.0.0.0/ 8" has the prefix length " 8"; an IPv4 range takes 0 to 32)"},
      {"10.0.0.0/08", R"("10.0.0.0/08" has a prefix length with a leading zero)"},
      {"a/b/c", R"("a/b/c" is not an address or an address range)"},
      {"10.0.0.0/8/9", R"("10.0.0.0/8/9" is not an address or an address range)"},
      {"/24", R"("/24" is not an address or an address range)"},
      {"example.com", R"("example.com" is not an address or an address range)"},
      {"10.1", R"("10.1" is not an address or an address range)"},
      {" 10.0.0.1", R"(" 10.0.0.1" is not an address or an address range)"},
      {"10.0.0.1 ", R"("10.0.0.1 " is not an address or an address range)"},
      {std::string("10.0.0.1\0x", 10), R"("10.0.0.1\0x" is not an address or an address range)"},
      {"::/80", R"("::/80" starts or ends inside the IPv4-mapped range ::ffff:0:0/96, which Nimbar checks as IPv4)"},
      {"::fffe:0:0/95", R"("::fffe:0:0/95" starts or ends inside the IPv4-mapped range ::ffff:0:0/96, which Nimbar checks as IPv4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressProblem(c.entry), c.problem) << c.entry;
  EXPECT_EQ(FirewallChecks::addressProblem("10.0.0.0/")->hint, "write the prefix length as a whole number from 0 to 32");
  EXPECT_FALSE(FirewallChecks::isIPv4(std::string("10.0.0.1\0", 9)));
  EXPECT_FALSE(FirewallChecks::isIPv6(std::string("::1\0", 4)));
}

TEST(FirewallChecks, MappedRangeEdges) {
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::", 0));  // the whole space holds all of it
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::", 79));
  EXPECT_TRUE(FirewallChecks::cutsTheMappedRange("::", 80));
  EXPECT_TRUE(FirewallChecks::cutsTheMappedRange("::fffe:0:0", 95));
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::ffff:0:0", 96));
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::ffff:1.2.3.4", 128));
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::", 129));
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("::", -1));
  EXPECT_FALSE(FirewallChecks::cutsTheMappedRange("10.0.0.0", 8));
}

TEST(FirewallChecks, CountriesAndLists) {
  for (std::string_view ok : {"KP", "ZZ"}) EXPECT_EQ(FirewallChecks::countryProblem(ok), std::nullopt);
  for (std::string_view bad : {"kp", "K", "KPR", "K1", "\xc3\x89S"})
    EXPECT_EQ(FirewallChecks::countryProblem(bad)->problem,
              MeaningDiagnostic::escaped(bad) + " is not a country code of two upper-case letters");

  std::string list = "[";
  for (int i = 0; i < 257; ++i) list += (i ? ", \"" : "\"") + std::string(i == 256 ? "bad" : "10.0.0.1") + "\"";
  list += "]";
  const auto many = FirewallChecks::checkAddresses(KeyPath::keys({"l"}), treeFromJSON(list));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].problem, "257 addresses and ranges are listed; at most 256 are allowed");
  EXPECT_EQ(many[0].hint, "remove entries until 256 or fewer are left");
  EXPECT_EQ(many[1].keyPath, "l[256]");
  EXPECT_TRUE(FirewallChecks::checkAddresses(KeyPath(), treeFromJSON(R"([3, {"a": 1}])")).empty());
  EXPECT_TRUE(FirewallChecks::checkAddresses(KeyPath(), treeFromJSON(R"({"a": "x"})")).empty());

  const MeaningFile file(treeFromJSON(R"({"kind": "Project",
      "run": {"network": {"blockCountries": ["kp"], "blockAddresses": ["x"]}},
      "agents": {"a": {"run": {"network": {"blockAddresses": ["y"], "blockCountries": ["zz"]}}}}})"),
                         MeaningContext("/home/ann"));
  std::vector<std::string> order;
  for (const auto& d : FirewallChecks::check(file)) order.push_back(d.keyPath);
  EXPECT_EQ(order, (std::vector<std::string>{"run.network.blockAddresses[0]", "run.network.blockCountries[0]",
                                             "agents.a.run.network.blockAddresses[0]",
                                             "agents.a.run.network.blockCountries[0]"}));
}

TEST(MeaningCIDR, ParsesAndContains) {
  EXPECT_EQ(MeaningCIDR::parse("10.1.2.3/8"), (MeaningCIDR{{10, 1, 2, 3}, 8}));
  EXPECT_EQ(MeaningCIDR::parse("10.0.0.0/08")->prefix, 8);
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/+8", "10.0.0.0/-1", "10.0.0.0/ 8", " 10.0.0.0/8",
                               "010.0.0.0/8", "fd00::/129", "10.0.0.0/99999999999999999999999"})
    EXPECT_EQ(MeaningCIDR::parse(bad), std::nullopt) << bad;
  EXPECT_EQ(MeaningCIDR::parse(std::string("10.0.0.0\0/8", 11)), std::nullopt);
  const auto inside = [](std::string_view a, std::string_view b) { return MeaningCIDR::parse(a)->isInside(*MeaningCIDR::parse(b)); };
  EXPECT_TRUE(inside("10.1.2.3/16", "10.0.0.0/8"));
  EXPECT_FALSE(inside("10.0.0.0/7", "10.0.0.0/8"));
  EXPECT_FALSE(inside("172.32.0.0/16", "172.16.0.0/12"));
  EXPECT_TRUE(inside("172.31.0.0/16", "172.16.0.0/12"));
  EXPECT_TRUE(inside("fd00::/8", "fc00::/7"));
  EXPECT_TRUE(inside("1.2.3.4/32", "0.0.0.0/0"));
  EXPECT_FALSE(inside("::ffff:10.0.0.0/104", "10.0.0.0/8"));
}

TEST(NetworkChecks, PrivateRangesRuleIdsAndPathPatterns) {
  const MeaningFile file(treeFromJSON(R"({"kind": "Project",
      "run": {"network": {"allowPrivate": ["10.0.0.0/8", "fd00::/8", "172.32.0.0/16", "127.0.0.0/8", "10.0.0.0", 5],
                          "allow": [{"id": "web"}, {"id": "web", "paths": ["/", "/api/*", "api", "/a b/**/x"]}, {"id": "web"}]}},
      "agents": {"a": {"run": {"network": {"allow": [{"id": "web"}]}}}},
      "image": {"build": {"network": {"allow": [{"id": "web", "paths": ["/a//b"]}]}}}})"),
                         MeaningContext("/home/ann"));
  const auto found = NetworkChecks::check(file);
  std::vector<std::string> got;
  for (const auto& d : found) got.push_back(d.keyPath + ": " + d.problem);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(run.network.allowPrivate[2]: "172.32.0.0/16" is not inside a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7))",
                     R"(run.network.allowPrivate[3]: "127.0.0.0/8" is not inside a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7))",
                     R"(run.network.allowPrivate[4]: "10.0.0.0" is not an address range)",
                     R"(run.network.allow[1].id: rule id "web" is already used)",
                     R"(run.network.allow[2].id: rule id "web" is already used)",
                     R"(run.network.allow[1].paths[2]: "api" is not a path pattern: it must start with /)",
                     R"(run.network.allow[1].paths[3]: "/a b/**/x" is not a path pattern: it contains white space)",
                     R"(image.build.network.allow[0].paths[0]: "/a//b" is not a path pattern: it has an empty segment (//))",
                 }));
  EXPECT_EQ(found[0].hint, "allowPrivate only opens a range inside those; addresses of this computer, loopback and "
                           "link-local stay blocked");
  EXPECT_EQ(found[3].relatedLine, found[4].relatedLine);
  EXPECT_EQ(found[3].hint, "give each rule in run.network.allow its own id");

  struct Case {
    std::string pattern;
    std::optional<std::string> reason;
  } cases[] = {{"/", std::nullopt}, {"/api/*", std::nullopt}, {"/api/*/items", std::nullopt},
               {"/files/**", std::nullopt}, {"/files/", std::nullopt}, {"/**/x", "** may only end the pattern"},
               {"/a*", "* must be a whole segment"}, {"/a/*.json", "* must be a whole segment"},
               {"/a\u00a0b", "it contains white space"}};
  for (const auto& c : cases) EXPECT_EQ(NetworkChecks::pathPatternProblem(c.pattern), c.reason) << c.pattern;
  const MeaningFile global(treeFromJSON(R"({"kind": "Global", "image": {"build": {"network": {"allow": [{"id": "a"}, {"id": "a"}]}}}})"),
                           MeaningContext("/home/ann"));
  EXPECT_TRUE(NetworkChecks::check(global).empty());
}

}  // namespace
}  // namespace nimbar::config
