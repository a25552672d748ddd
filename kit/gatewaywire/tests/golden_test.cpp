// The golden frames in testdata/: control frames as this writer makes them (also for the gateway
// programs' cross test) and hand-written record frames with their expected outcomes.
// NIMBAR_UPDATE_GOLDEN=1 rewrites the control frames from the table below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kit/gatewaywire/control_writer.h"
#include "kit/gatewaywire/record_decode.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::rule;
namespace fs = std::filesystem;

fs::path testdata() { return fs::path(NIMBAR_SOURCE_DIR) / "kit/gatewaywire/testdata"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

GatewayRule fullRule() {
  auto r = rule("github-api", "api.github.com");
  r.name = "GitHub API";
  r.port = 443;
  r.methods = {"GET", "POST"};
  r.paths = {"/repos/*/pulls", "/user/**"};
  r.credential = "github";
  r.maxRequestBytes = 2'097'152;
  r.websocket = true;
  r.schema = "github";
  return r;
}

std::vector<std::pair<std::string, GatewayControl>> goldenMessages() {
  GatewayRule bare = rule("docs", "docs.example.com");
  bare.name = "";
  bare.port = 0;
  bare.credential = "";
  bare.schema = "";

  GatewayStart start;
  start.mode = GatewayMode::agentMcp;
  start.names = {"api.github.com", "*.npmjs.org"};
  start.policy.rules = {fullRule(), bare};
  start.policy.deny = {"evil.example"};
  start.policy.allowPrivate = {"10.0.0.0/8", "fd00::/8"};
  start.policy.bypass = {"pinned.example.com"};
  start.agentRuleIds = {"docs"};
  start.mcp = {{"github-api"}, {3000, 8080}};

  GatewayCredential basic;
  basic.slot = "registry";
  basic.kind = GatewayCredentialKind::basic;
  basic.placeholder = "nbph_registry_0000000000";
  basic.secret = std::make_shared<const Secret>("hunter2");

  auto withBypass = [](std::string bypass, GatewayRule r) {
    GatewayStart s;
    s.policy.rules = {std::move(r)};
    s.policy.bypass = {std::move(bypass)};
    return GatewayControl::start(std::move(s));
  };
  GatewayRule escapes = rule("escapes", "example.com");
  escapes.name = "quote \" backslash \\ <tag> & caf\xC3\xA9";
  escapes.paths = {"/del\x7F/\x01"};

  using R = GatewayBlockRange;
  const auto addr = GatewayBlockReason::address;
  const auto country = GatewayBlockReason::country;
  return {
      {"start-empty", GatewayControl::start({})},
      {"start-full", GatewayControl::start(start)},
      {"injector-config", GatewayControl::injectorConfig(
                              {{testing::credential("github", "nbph_github_000000000000", "ghp_example_secret"), basic},
                               {"10.0.0.0/8"},
                               3})},
      {"injector-config-empty", GatewayControl::injectorConfig({})},
      {"allow-rule-full", GatewayControl::allowRule(fullRule())},
      {"allow-rule-omissions", GatewayControl::allowRule(bare)},
      {"allow-rule-escapes", GatewayControl::allowRule(escapes)},
      {"remove-rule", GatewayControl::removeRule("r1")},
      {"set-mode-open", GatewayControl::setMode(GatewayMode::open, {})},
      {"set-mode-agent-mcp", GatewayControl::setMode(GatewayMode::agentMcp, {bare}, {{"mcp-server"}, {3000}})},
      {"set-credential", GatewayControl::setCredential("github", std::make_shared<const Secret>("ghp_new_\"secret\""))},
      {"stop", GatewayControl::stop()},
      {"stop-empty-reason", GatewayControl::stop("")},
      {"stop-reason", GatewayControl::stop("run ended")},
      {"block-ranges", GatewayControl::blockRanges({1, 1, 3,
                                                    {R{"10.0.0.0", "10.255.255.255", addr, std::nullopt},
                                                     R{"192.0.2.0", "192.0.2.255", country, "DE"},
                                                     R{"2001:db8::", "2001:db8::ffff", addr, ""}}})},
      // The daemon's checks pass these today; the gateway programs refuse them (see MANIFEST.tsv).
      {"refused-by-program-bypass-wildcard-one-label", withBypass("*.com", rule("r1", "api.example.org"))},
      {"refused-by-program-rule-host-in-bypass", withBypass("*.example.com", rule("r1", "api.example.com"))},
      {"refused-by-program-allow-private-public-range", GatewayControl::injectorConfig({{}, {"8.8.8.0/24"}, 0})},
      {"refused-by-program-block-parts-descending-1",
       GatewayControl::blockRanges({1, 2, 2, {R{"10.0.1.0", "10.0.1.255", addr, std::nullopt}}})},
      {"refused-by-program-block-parts-descending-2",
       GatewayControl::blockRanges({2, 2, 2, {R{"10.0.0.0", "10.0.0.255", addr, std::nullopt}}})},
  };
}

TEST(GatewayWireGolden, ControlFramesMatchTestdata) {
  const bool update = std::getenv("NIMBAR_UPDATE_GOLDEN") != nullptr;
  const auto folder = testdata() / "control";
  std::string manifest = readFile(folder / "MANIFEST.tsv");
  for (const auto& [name, message] : goldenMessages()) {
    auto frame = GatewayWire::frame(message);
    ASSERT_TRUE(frame.ok()) << name << ": " << frame.error().description();
    const std::string bytes = frame->withBytes(
        [](std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); });
    const auto path = folder / (name + ".frame");
    if (update) std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(readFile(path), bytes) << name;
    EXPECT_NE(manifest.find(name + "\t"), std::string::npos) << name << " is not in MANIFEST.tsv";
  }
}

TEST(GatewayWireGolden, RecordFramesGiveTheirListedOutcome) {
  const auto folder = testdata() / "records";
  std::ifstream manifest(folder / "MANIFEST.tsv");
  std::string line;
  int cases = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab), want = line.substr(tab + 1);
    const std::string payload = readFile(folder / name);
    auto r = GatewayWire::decodeRecord(testing::bytesOf(payload));
    const std::string got = r.ok() ? "ok " + std::string(r->typeName()) : r.error().description();
    EXPECT_EQ(got, want) << name;
    ++cases;
  }
  EXPECT_GT(cases, 20);
}

}  // namespace
}  // namespace nimbar
