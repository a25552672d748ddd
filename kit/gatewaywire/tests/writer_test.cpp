// The control writer: exact bytes, omissions, escaping, sizes, and the secret's way into a frame.
#include <gtest/gtest.h>

#include <string>

#include "kit/gatewaywire/control_writer.h"
#include "kit/gatewaywire/json_sink.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::rule;

std::string payloadOf(const GatewayFrame& frame) {
  return frame.withBytes([](std::span<const std::uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()) + 4, b.size() - 4);
  });
}

std::string written(const GatewayControl& message) {
  auto frame = GatewayWire::frame(message);
  if (!frame.ok()) return "refused: " + frame.error().description();
  return payloadOf(*frame);
}

TEST(GatewayWireFrame, WritesExactBytesPerMessage) {
  GatewayRule full = rule("r1", "api.example.com");
  full.name = "Example API";
  full.port = 443;
  full.methods = {"GET", "POST"};
  full.paths = {"/v1/**"};
  full.credential = "github";
  full.websocket = true;
  full.schema = "anthropic";
  GatewayRule bare = rule("r2", "*.example.org");
  bare.name = "";
  bare.port = 0;

  GatewayStart emptyStart;
  GatewayStart start;
  start.mode = GatewayMode::agentMcp;
  start.names = {"example.com"};
  start.policy.rules = {bare};
  start.policy.deny = {"bad.example"};
  start.policy.allowPrivate = {"10.0.0.0/8"};
  start.policy.bypass = {"pinned.example"};
  start.agentRuleIds = {"r2"};
  start.mcp = {{"r2"}, {3000, 8080}};

  GatewayBlockRanges block{1, 1, 2, {{"10.0.0.0", "10.0.0.255", GatewayBlockReason::address, ""},
                                     {"10.0.1.0", "10.0.1.255", GatewayBlockReason::country, "DE"}}};

  const struct {
    GatewayControl message;
    std::string json;
  } cases[] = {
      {GatewayControl::removeRule("r1"), R"({"version":1,"type":"remove-rule","body":{"id":"r1"}})"},
      {GatewayControl::stop(), R"({"version":1,"type":"stop","body":{}})"},
      {GatewayControl::stop(""), R"({"version":1,"type":"stop","body":{}})"},
      {GatewayControl::stop("run ended"), R"({"version":1,"type":"stop","body":{"reason":"run ended"}})"},
      {GatewayControl::start(emptyStart),
       R"({"version":1,"type":"start","body":{"mode":"allowlist","names":[],"policy":{"rules":[],"deny":[],"allowPrivate":[],"bypass":[]}}})"},
      {GatewayControl::start(start),
       R"({"version":1,"type":"start","body":{"mode":"agent-mcp","names":["example.com"],"policy":{"rules":[{"id":"r2","protocol":"http","host":"*.example.org","maxRequestBytes":1048576}],"deny":["bad.example"],"allowPrivate":["10.0.0.0/8"],"bypass":["pinned.example"]},"agentRuleIds":["r2"],"mcpRuleIds":["r2"],"loopbackPorts":[3000,8080]}})"},
      {GatewayControl::allowRule(full),
       R"({"version":1,"type":"allow-rule","body":{"rule":{"id":"r1","name":"Example API","protocol":"http","host":"api.example.com","port":443,"methods":["GET","POST"],"paths":["/v1/**"],"credential":"github","maxRequestBytes":1048576,"websocket":true,"schema":"anthropic"}}})"},
      {GatewayControl::setMode(GatewayMode::open, {}),
       R"({"version":1,"type":"set-mode","body":{"mode":"open","agentRules":[]}})"},
      {GatewayControl::setCredential("github", std::make_shared<const Secret>("s3cr\"t")),
       R"({"version":1,"type":"set-credential","body":{"slot":"github","secret":"s3cr\"t"}})"},
      {GatewayControl::injectorConfig({{testing::credential("github", "nbph_0123456789abcdef", "ghp_x")}, {"10.0.0.0/8"}, 2}),
       R"({"version":1,"type":"injector-config","body":{"credentials":[{"slot":"github","kind":"header","header":"authorization","prefix":"Bearer ","placeholder":"nbph_0123456789abcdef","secret":"ghp_x"}],"allowPrivate":["10.0.0.0/8"],"blockRanges":2}})"},
      {GatewayControl::injectorConfig({}),
       R"({"version":1,"type":"injector-config","body":{"credentials":[],"allowPrivate":[],"blockRanges":0}})"},
      {GatewayControl::blockRanges(block),
       R"({"version":1,"type":"block-ranges","body":{"part":1,"parts":1,"total":2,"ranges":[{"from":"10.0.0.0","to":"10.0.0.255","reason":"firewall-address"},{"from":"10.0.1.0","to":"10.0.1.255","reason":"firewall-country","country":"DE"}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.message), c.json) << c.message.typeName();
    EXPECT_EQ(written(c.message), written(c.message));
  }
}

TEST(GatewayWireFrame, HeaderCountsThePayload) {
  auto frame = GatewayWire::frame(GatewayControl::removeRule("r1"));
  ASSERT_TRUE(frame.ok());
  frame->withBytes([](std::span<const std::uint8_t> b) {
    ASSERT_EQ(b.size(), 4u + 53u);
    EXPECT_EQ(*GatewayWire::payloadSize(b), 53u);
  });
}

TEST(JSONSink, EscapesByTheProtocolsTable) {
  for (int b = 0; b < 256; ++b) {
    JSONSink counter;
    counter.escaped(static_cast<std::uint8_t>(b));
    std::uint8_t out[8] = {};
    JSONSink sink(out, sizeof out);
    sink.escaped(static_cast<std::uint8_t>(b));
    ASSERT_EQ(counter.count(), sink.count()) << b;
    const std::string got(reinterpret_cast<const char*>(out), sink.count());
    std::string want;
    if (b == '"' || b == '\\') {
      want = std::string("\\") + static_cast<char>(b);
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u00%02x", b);
      want = hex;
    } else {
      want = std::string(1, static_cast<char>(b));  // DEL and every byte from 0x80 unchanged
    }
    EXPECT_EQ(got, want) << b;
  }
  // In a frame: quote, backslash, "<", ">" and "&" escaped; an accented letter and DEL (which a
  // path pattern may hold) left as they are.
  auto r = rule("r1", "example.com");
  r.name = "caf\xC3\xA9 <\"a\\b\"> &";
  r.paths = {"/caf\xC3\xA9\x7F&"};
  const std::string text = written(GatewayControl::allowRule(r));
  EXPECT_NE(text.find("\"name\":\"caf\xC3\xA9 \\u003c\\\"a\\\\b\\\"\\u003e \\u0026\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"paths\":[\"/caf\xC3\xA9\x7F\\u0026\"]"), std::string::npos) << text;
}

// An allow-rule message whose payload is exactly `size` bytes, made of path patterns.
GatewayControl ruleOfPayloadSize(std::size_t size) {
  GatewayRule r = rule("r1", "example.com");
  const std::size_t base = written(GatewayControl::allowRule(r)).size() + std::string(R"(,"paths":[])").size();
  std::size_t left = size - base;
  while (left > 0) {
    // Each path costs its bytes, two quotes and a comma (none before the first).
    const std::size_t overhead = r.paths.empty() ? 2 : 3;
    std::size_t length = std::min<std::size_t>(left - overhead, GatewayWire::maxPathBytes);
    if (left - overhead - length != 0 && left - overhead - length < 4) length -= 4;
    r.paths.push_back("/" + std::string(length - 1, 'a'));
    left -= length + overhead;
  }
  return GatewayControl::allowRule(r);
}

TEST(GatewayWireFrame, PayloadOfOneMebibyteIsTheLargest) {
  auto most = GatewayWire::frame(ruleOfPayloadSize(1'048'576));
  ASSERT_TRUE(most.ok()) << most.error().description();
  EXPECT_EQ(most->size(), 1'048'580u);
  auto over = GatewayWire::frame(ruleOfPayloadSize(1'048'577));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), GatewayWireError::of(GatewayWireError::Kind::frameTooLarge));

  // Far past the limit the count stops early and gives the same refusal.
  GatewayControl::SetMode huge;
  for (int i = 0; i < 8; ++i) {
    auto r = rule("r" + std::to_string(i), "example.com");
    r.paths.assign(256, "/" + std::string(8191, '<'));
    huge.agentRules.push_back(std::move(r));
  }
  auto refused = GatewayWire::frame(GatewayControl::setMode(huge.mode, huge.agentRules));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), GatewayWireError::of(GatewayWireError::Kind::frameTooLarge));
}

TEST(GatewayWireFrame, SecretIsLentTwiceAndWipedWithTheFrame) {
  const std::string secretText = "ghp_very_secret_token_0123456789";
  const auto before = GatewaySecret::lendsOnThisThread();
  auto frame = GatewayWire::frame(GatewayControl::setCredential("github", std::make_shared<const Secret>(secretText)));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(GatewaySecret::lendsOnThisThread() - before, 2u);  // counted, then written
  EXPECT_NE(payloadOf(*frame).find(secretText), std::string::npos);
  frame->wipe();
  frame->withBytes([](std::span<const std::uint8_t> b) {
    for (auto x : b) ASSERT_EQ(x, 0);
  });

  // A credential's check compares the secret with its placeholder: one lend more.
  const auto beforeConfig = GatewaySecret::lendsOnThisThread();
  ASSERT_TRUE(GatewayWire::frame(GatewayControl::injectorConfig(
                                     {{testing::credential("github", "nbph_0123456789abcdef", secretText)}, {}, 0}))
                  .ok());
  EXPECT_EQ(GatewaySecret::lendsOnThisThread() - beforeConfig, 3u);
}

TEST(GatewayWireFrame, RefusedMessageYieldsItsErrorAndNoFrame) {
  auto r = GatewayWire::frame(GatewayControl::removeRule(""));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GatewayWireError::invalid("id", "empty"));
  const auto before = GatewaySecret::lendsOnThisThread();
  auto tooLong = GatewayWire::frame(GatewayControl::setCredential("Bad", std::make_shared<const Secret>("x")));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(GatewaySecret::lendsOnThisThread(), before);  // refused before the writer ran
}

}  // namespace
}  // namespace nimbar
