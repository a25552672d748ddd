// The control checks: message -> exact refusal, pinning which fault wins.
#include <gtest/gtest.h>

#include <functional>

#include "kit/gatewaywire/control_check.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::credential;
using testing::rule;

std::string checked(const GatewayControl& m) {
  const auto f = ControlCheck::check(m);
  return f ? f->detail : "ok";
}

GatewayControl startWith(const std::function<void(GatewayStart&)>& edit) {
  GatewayStart s;
  s.policy.rules = {rule("r1", "api.example.com")};
  edit(s);
  return GatewayControl::start(std::move(s));
}

GatewayControl ruleWith(const std::function<void(GatewayRule&)>& edit) {
  auto r = rule("r1", "api.example.com");
  edit(r);
  return GatewayControl::allowRule(std::move(r));
}

GatewayControl credentialWith(const std::function<void(GatewayCredential&)>& edit) {
  auto c = credential("github", "nbph_0123456789abcdef", "ghp_secret");
  edit(c);
  return GatewayControl::injectorConfig({{std::move(c)}, {}, 0});
}

GatewayControl blocks(std::vector<GatewayBlockRange> ranges, std::int64_t part = 1, std::int64_t parts = 1, std::int64_t total = 1) {
  return GatewayControl::blockRanges({part, parts, total, std::move(ranges)});
}

GatewayBlockRange range(std::string from, std::string to, std::optional<std::string> country = std::nullopt) {
  return {std::move(from), std::move(to), country ? GatewayBlockReason::country : GatewayBlockReason::address, country};
}

std::vector<GatewayRule> rules(std::size_t n) {
  std::vector<GatewayRule> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(rule("r" + std::to_string(i), "example.com"));
  return v;
}

TEST(ControlCheck, RefusalsInOrder) {
  const struct {
    GatewayControl message;
    const char* want;
  } cases[] = {
      // start
      {startWith([](auto& s) { s.policy.rules = rules(1024); }), "ok"},
      {startWith([](auto& s) { s.policy.rules = rules(1025); s.policy.rules[0].host = "BAD"; }),
       "policy.rules: more than 1024 entries"},
      {startWith([](auto& s) { s.policy.rules.push_back(rule("r1", "b.example")); }), "policy.rules[1].id: duplicate rule id"},
      {startWith([](auto& s) { s.policy.rules.push_back(rule("r1", "B")); }), "policy.rules[1].host: not in the allowed form"},
      {startWith([](auto& s) { s.names = {"ok.example", "*.*.x"}; }), "names[1]: not in the allowed form"},
      {startWith([](auto& s) { s.names.assign(4097, "a.example"); }), "names: more than 4096 entries"},
      {startWith([](auto& s) { s.policy.deny = {"localhost"}; }), "policy.deny[0]: not in the allowed form"},
      {startWith([](auto& s) { s.policy.allowPrivate = {"10.0.0.1/8"}; }),
       "policy.allowPrivate[0]: not a CIDR range with zero host bits"},
      {startWith([](auto& s) { s.policy.bypass = {"x", "a_b"}; }), "policy.bypass[1]: not in the allowed form"},
      {startWith([](auto& s) { s.agentRuleIds = {"r2"}; }), "agentRuleIds[0]: names no rule of the policy"},
      {startWith([](auto& s) { s.agentRuleIds = {"r1", "r1"}; }), "agentRuleIds[1]: duplicate rule id"},
      {startWith([](auto& s) { s.mcp.loopbackPorts = {3000}; }), "mcpRuleIds: only in mode agent-mcp"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.ruleIds = {"r9"}; }),
       "mcpRuleIds[0]: names no rule of the policy"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.ruleIds = {"R1"}; }),
       "mcpRuleIds[0]: not in the allowed form"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.loopbackPorts = {80}; }),
       "loopbackPorts[0]: a system port below 1024"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.loopbackPorts = {1024}; }), "ok"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.loopbackPorts = {0}; }),
       "loopbackPorts[0]: not from 1 to 65535"},
      {startWith([](auto& s) { s.mode = GatewayMode::agentMcp; s.mcp.loopbackPorts = {3000, 3000}; }),
       "loopbackPorts[1]: duplicate port"},
      {startWith([](auto& s) {
         s.mode = GatewayMode::agentMcp;
         for (int i = 0; i < 33; ++i) s.mcp.loopbackPorts.push_back(2000 + i);
       }),
       "loopbackPorts: more than 32 entries"},
      // rules
      {ruleWith([](auto& r) { r.id = "mac-loopback-8080"; }), "rule.id: the prefix mac-loopback- is reserved"},
      {ruleWith([](auto& r) { r.id = "Mac-loopback-8080"; }), "rule.id: not in the allowed form"},
      {ruleWith([](auto& r) { r.name = std::string(257, 'n'); }), "rule.name: longer than 256 bytes"},
      {ruleWith([](auto& r) { r.name = "bad \xFF name"; }), "rule.name: not valid UTF-8"},
      {ruleWith([](auto& r) { r.name = ""; }), "ok"},
      {ruleWith([](auto& r) { r.networkProtocol = "HTTP"; }), "rule.protocol: not one of http"},
      {ruleWith([](auto& r) { r.networkProtocol = "https"; }), "rule.protocol: not one of http"},
      {ruleWith([](auto& r) { r.host = ""; }), "rule.host: not in the allowed form"},
      {ruleWith([](auto& r) { r.port = 0; }), "ok"},
      {ruleWith([](auto& r) { r.port = 65536; }), "rule.port: not a port from 1 to 65535"},
      {ruleWith([](auto& r) { r.port = -1; }), "rule.port: not a port from 1 to 65535"},
      {ruleWith([](auto& r) { r.methods.assign(16, "GET"); }), "ok"},
      {ruleWith([](auto& r) { r.methods.assign(17, "GET"); }), "rule.methods: more than 16 entries"},
      {ruleWith([](auto& r) { r.methods = {"GET", "get"}; }), "rule.methods[1]: not in the allowed form"},
      {ruleWith([](auto& r) { r.paths = {"/" + std::string(8191, 'a')}; }), "ok"},
      {ruleWith([](auto& r) { r.paths = {"/" + std::string(8192, 'a')}; }), "rule.paths[0]: not in the allowed form"},
      {ruleWith([](auto& r) { r.paths = {"/a", "/**/b"}; }), "rule.paths[1]: not in the allowed form"},
      {ruleWith([](auto& r) { r.paths = {"/caf\xE9"}; }), "rule.paths[0]: not valid UTF-8"},
      {ruleWith([](auto& r) { r.paths.assign(257, "/"); }), "rule.paths: more than 256 entries"},
      {ruleWith([](auto& r) { r.credential = ""; r.schema = ""; }), "ok"},
      {ruleWith([](auto& r) { r.credential = "GitHub"; }), "rule.credential: not in the allowed form"},
      {ruleWith([](auto& r) { r.maxRequestBytes = 0; }), "ok"},
      {ruleWith([](auto& r) { r.maxRequestBytes = 9'007'199'254'740'991; }), "ok"},
      {ruleWith([](auto& r) { r.maxRequestBytes = -1; }), "rule.maxRequestBytes: not from 0 to 2^53 - 1"},
      {ruleWith([](auto& r) { r.maxRequestBytes = 9'007'199'254'740'992; }), "rule.maxRequestBytes: not from 0 to 2^53 - 1"},
      {ruleWith([](auto& r) { r.schema = "a b"; }), "rule.schema: not in the allowed form"},
      // set-mode
      {GatewayControl::setMode(GatewayMode::blocked, {rule("a", "x.example"), rule("a", "y.example")}),
       "agentRules[1].id: duplicate rule id"},
      {GatewayControl::setMode(GatewayMode::agentMcp, {}, {{"anything", "else"}, {}}), "ok"},
      {GatewayControl::setMode(GatewayMode::agentMcp, {}, {{"x", "x"}, {}}), "mcpRuleIds[1]: duplicate rule id"},
      {GatewayControl::setMode(GatewayMode::allowlist, {}, {{}, {3000}}), "mcpRuleIds: only in mode agent-mcp"},
      // credentials
      {credentialWith([](auto& c) { c.header = "Authorization"; }), "credentials[0].header: not in the allowed form"},
      {credentialWith([](auto& c) { c.header = "x-api-key"; }), "ok"},
      {credentialWith([](auto& c) { c.header = ""; }), "credentials[0].header: not in the allowed form"},
      {credentialWith([](auto& c) { c.prefix = std::string(32, 'p'); }), "ok"},
      {credentialWith([](auto& c) { c.prefix = std::string(33, 'p'); }),
       "credentials[0].prefix: longer than 32 bytes or not printable ASCII"},
      {credentialWith([](auto& c) { c.prefix = "a\tb"; }), "credentials[0].prefix: longer than 32 bytes or not printable ASCII"},
      {credentialWith([](auto& c) { c.kind = GatewayCredentialKind::basic; c.header = ""; c.prefix = ""; }), "ok"},
      {credentialWith([](auto& c) { c.kind = GatewayCredentialKind::basic; c.prefix = ""; }),
       "credentials[0]: basic credential with a header or prefix"},
      {credentialWith([](auto& c) { c.placeholder = std::string(15, 'p'); }),
       "credentials[0].placeholder: shorter than 16 bytes, or holds a space or colon"},
      {credentialWith([](auto& c) { c.placeholder = "nbph:0123456789ab"; }),
       "credentials[0].placeholder: shorter than 16 bytes, or holds a space or colon"},
      {credentialWith([](auto& c) { c.placeholder = std::string(16, 'p'); }), "ok"},
      {credentialWith([](auto& c) { c.placeholder = std::string(129, 'p'); }), "credentials[0].placeholder: longer than 128 bytes"},
      {credentialWith([](auto& c) { c.secret = std::make_shared<const Secret>(c.placeholder); }),
       "credentials[0].secret: equals the placeholder"},
      {credentialWith([](auto& c) { c.secret = std::make_shared<const Secret>(std::string(16385, 's')); }),
       "credentials[0].secret: longer than 16384 bytes"},
      {credentialWith([](auto& c) { c.secret = std::make_shared<const Secret>(); }), "ok"},
      {GatewayControl::injectorConfig({{credential("a", "placeholder-number-1", "s"), credential("a", "placeholder-number-2", "s")}, {}, 0}),
       "credentials[1].slot: duplicate slot"},
      {GatewayControl::injectorConfig({{credential("a", "placeholder-number-1", "s"), credential("b", "placeholder-number-1", "s")}, {}, 0}),
       "credentials[1].placeholder: duplicate placeholder"},
      {GatewayControl::injectorConfig({{}, {}, 200'000}), "ok"},
      {GatewayControl::injectorConfig({{}, {}, 200'001}), "blockRanges: not from 0 to 200000 (the limit maxBlockRanges)"},
      {GatewayControl::injectorConfig({{}, {"10.0.0.0/8"}, 0}), "ok"},
      {GatewayControl::injectorConfig({{}, {"10.0.0.1/8"}, 0}), "allowPrivate[0]: not a CIDR range with zero host bits"},
      {GatewayControl::injectorConfig({{}, {"2001:db8:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0/64"}, 0}),
       "allowPrivate[0]: not a CIDR range with zero host bits"},
      {GatewayControl::setCredential("github", std::make_shared<const Secret>()), "ok"},
      {GatewayControl::setCredential("", std::make_shared<const Secret>("x")), "slot: empty"},
      {GatewayControl::setCredential("gh", std::make_shared<const Secret>(std::string(16385, 's'))),
       "secret: longer than 16384 bytes"},
      // stop and remove-rule
      {GatewayControl::stop(), "ok"},
      {GatewayControl::stop("a\nb"), "reason: control character"},
      {GatewayControl::stop(std::string(1025, 'r')), "reason: longer than 1024 bytes"},
      {GatewayControl::removeRule(""), "id: empty"},
      // block ranges
      {blocks({range("10.0.0.1", "10.0.0.2")}, 1, 0), "parts: not from 1 to 49"},
      {blocks({range("10.0.0.1", "10.0.0.2")}, 1, 50), "parts: not from 1 to 49"},
      {blocks({range("10.0.0.1", "10.0.0.2")}, 3, 2), "part: not from 1 to parts"},
      {blocks({range("10.0.0.1", "10.0.0.2")}, 1, 1, 0), "total: not from 1 to 200000 (the limit maxBlockRanges)"},
      {blocks({}), "ranges: empty"},
      {blocks(std::vector<GatewayBlockRange>(4097, range("10.0.0.1", "10.0.0.1"))), "ranges: more than 4096 entries"},
      {blocks({range("10.0.0.5", "10.0.0.5")}), "ok"},
      {blocks({range("10.0.0.5", "10.0.0.4")}), "ranges[0]: from is above to"},
      {blocks({range("10.0.0.1", "::1")}), "ranges[0]: ends of two families"},
      {blocks({range("010.0.0.1", "10.0.0.2")}), "ranges[0].from: not an address in canonical form"},
      {blocks({range("10.0.0.1", "::ffff:10.0.0.1")}), "ranges[0].to: not an address in canonical form"},
      {blocks({range("10.0.0.0", "10.0.0.255"), range("10.0.1.0", "10.0.1.255")}), "ok"},
      {blocks({range("10.0.0.0", "10.0.0.255"), range("10.0.0.255", "10.0.1.0")}), "ranges[1]: not above the range before it"},
      {blocks({range("::1", "::2"), range("10.0.0.0", "10.0.0.1")}), "ranges[1]: not above the range before it"},
      {blocks({range("10.0.0.0", "10.0.0.1"), range("::1", "::2")}), "ok"},
      {blocks({range("10.0.0.0", "10.0.0.1", "de")}), "ranges[0].country: not two capital letters"},
      {blocks({range("10.0.0.0", "10.0.0.1", "DEU")}), "ranges[0].country: not two capital letters"},
      {blocks({{"10.0.0.0", "10.0.0.1", GatewayBlockReason::country, std::nullopt}}), "ranges[0].country: not two capital letters"},
      {blocks({{"10.0.0.0", "10.0.0.1", GatewayBlockReason::address, ""}}), "ok"},
      {blocks({{"10.0.0.0", "10.0.0.1", GatewayBlockReason::address, "DE"}}), "ranges[0].country: set for an address range"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(checked(cases[i].message), cases[i].want) << "case " << i;
}

TEST(ControlCheck, RefusalsAreOfKindInvalidAndCarryNoValue) {
  const auto f = ControlCheck::check(credentialWith([](auto& c) { c.secret = std::make_shared<const Secret>(c.placeholder); }));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, GatewayWireError::Kind::invalid);
  EXPECT_EQ(f->description(), "message refused: credentials[0].secret: equals the placeholder");
  EXPECT_EQ(f->detail.find("nbph_"), std::string::npos);
}

TEST(ControlCheck, ConstantTimeEqualsComparesLengthAndBytes) {
  auto b = [](std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); };
  EXPECT_TRUE(ControlCheck::constantTimeEquals(b("abc"), b("abc")));
  EXPECT_FALSE(ControlCheck::constantTimeEquals(b("abc"), b("abd")));
  EXPECT_FALSE(ControlCheck::constantTimeEquals(b("abc"), b(std::string_view("abc\0", 4))));
  EXPECT_FALSE(ControlCheck::constantTimeEquals(b("ab"), b("abc")));
  EXPECT_TRUE(ControlCheck::constantTimeEquals(b(""), b("")));
}

}  // namespace
}  // namespace nimbar
