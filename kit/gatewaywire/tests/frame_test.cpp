// Framing, the error's text forms, the programs and modes, handed descriptors and the control
// values' defaults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "kit/gatewaywire/gateway_control.h"
#include "kit/gatewaywire/gateway_frame.h"
#include "kit/gatewaywire/gateway_helper.h"
#include "kit/gatewaywire/gateway_wire_error.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using Kind = GatewayWireError::Kind;

TEST(GatewayWireError, DescriptionsPerKind) {
  const struct {
    GatewayWireError error;
    const char* text;
  } cases[] = {
      {{Kind::emptyFrame, ""}, "zero-length frame refused"},
      {{Kind::frameTooLarge, ""}, "frame larger than 1 MiB refused"},
      {{Kind::truncated, ""}, "truncated frame"},
      {{Kind::schema, "$: unknown field"}, "frame does not match the schema: $: unknown field"},
      {{Kind::invalid, "version: not 1"}, "message refused: version: not 1"},
      {{Kind::unknownType, "ignored"}, "unknown message type"},
      {{Kind::wrongChannel, "ignored"}, "message type not allowed on this channel"},
      {{Kind::notFromThisHelper, "ca-certificate"}, "record not allowed from this helper: ca-certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
  EXPECT_NE((GatewayWireError{Kind::schema, "a"}), (GatewayWireError{Kind::schema, "b"}));
}

TEST(GatewayWire, PayloadSizeReadsUnsignedBigEndianFromTheViewsStart) {
  const struct {
    std::array<std::uint8_t, 4> header;
    std::optional<std::size_t> size;
    Kind kind;
  } cases[] = {
      {{0, 0, 0, 0}, std::nullopt, Kind::emptyFrame},
      {{0, 0, 0, 1}, 1, Kind::invalid},
      {{0, 0x10, 0, 0}, 1'048'576, Kind::invalid},
      {{0, 0x10, 0, 1}, std::nullopt, Kind::frameTooLarge},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, Kind::frameTooLarge},
      {{0x80, 0, 0, 1}, std::nullopt, Kind::frameTooLarge},
  };
  for (const auto& c : cases) {
    const auto r = GatewayWire::payloadSize(c.header);
    if (c.size) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.size);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), GatewayWireError::of(c.kind));
    }
  }
  // A view into a longer buffer is read from its own first byte.
  const std::uint8_t stream[] = {9, 9, 0, 0, 1, 2, 7};
  EXPECT_EQ(*GatewayWire::payloadSize(std::span(stream + 2, 4)), 258u);
}

TEST(GatewayFrame, PrintsItsSizeOnlyAndWipesToZero) {
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[16]);
  std::memset(storage.get(), 0xAB, 16);
  GatewayFrame frame(std::move(storage), 16);
  EXPECT_EQ(frame.description(), "frame of 16 bytes");
  frame.wipe();
  frame.wipe();
  frame.withBytes([](std::span<const std::uint8_t> bytes) {
    ASSERT_EQ(bytes.size(), 16u);
    for (auto b : bytes) EXPECT_EQ(b, 0);
  });
  GatewayFrame moved(std::move(frame));
  EXPECT_EQ(moved.size(), 16u);
  EXPECT_EQ(frame.size(), 0u);  // NOLINT: the moved-from frame is empty
}

TEST(GatewayHelper, NamesProfilesAndRecordTypes) {
  EXPECT_EQ(gatewayHelperNamed("nb-proxy"), GatewayHelper::proxy);
  EXPECT_EQ(gatewayHelperNamed("proxy"), std::nullopt);
  EXPECT_EQ(gatewayHelperNamed("NB-PROXY"), std::nullopt);
  EXPECT_EQ(profileName(GatewayHelper::injector), "injector.sb");
  EXPECT_EQ(recordTypes(GatewayHelper::netstack).size(), 2u);
  EXPECT_FALSE(maySend(GatewayHelper::netstack, "ca-certificate"));
  EXPECT_EQ(recordTypes(GatewayHelper::proxy).size(), 6u);
  EXPECT_EQ(recordTypes(GatewayHelper::injector).size(), 2u);
  EXPECT_TRUE(maySend(GatewayHelper::injector, "alert"));
  EXPECT_EQ(GatewayHelpers::allCases[0], GatewayHelper::netstack);
}

TEST(GatewayMode, WireNamesAreExact) {
  EXPECT_EQ(gatewayModeNamed("agent-mcp"), GatewayMode::agentMcp);
  EXPECT_EQ(gatewayModeNamed("agentMcp"), std::nullopt);
  EXPECT_EQ(gatewayModeNamed("Open"), std::nullopt);
  EXPECT_EQ(wireName(GatewayMode::agentMcp), "agent-mcp");
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(HandedDescriptor, OwnedStaysOpenUntilDroppedOrReleasedOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd writeEnd(fds[1]);
  {
    // A failed start: the holder keeps it and the descriptor stays open; dropping it closes it.
    auto handed = HandedDescriptor::owned(UniqueFd(fds[0]), 3);
    EXPECT_EQ(handed.descriptor(), fds[0]);
    EXPECT_EQ(handed.childNumber(), 3);
    HandedDescriptor kept = std::move(handed);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  int closes = 0;
  HandedDescriptor custom(writeEnd.get(), 1, [&] { ++closes; });
  custom.closeParentCopy();
  custom.closeParentCopy();
  EXPECT_EQ(closes, 1);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd other(fds[1]);
  auto started = HandedDescriptor::owned(UniqueFd(fds[0]), 4);
  started.closeParentCopy();  // a successful start
  EXPECT_FALSE(isOpen(fds[0]));
  started.closeParentCopy();
}

TEST(GatewayControlValues, DefaultsAndDescriptions) {
  GatewayRule rule = testing::rule("r1", "api.example.com");
  EXPECT_EQ(rule.networkProtocol, "http");
  EXPECT_TRUE(rule.methods.empty());
  EXPECT_EQ(rule.maxRequestBytes, 1'048'576);
  EXPECT_FALSE(rule.websocket);
  GatewayRule ws = rule;
  ws.websocket = true;
  EXPECT_NE(rule, ws);
  EXPECT_TRUE(GatewayMcp{}.isEmpty());
  EXPECT_FALSE((GatewayMcp{{}, {3000}}.isEmpty()));
  EXPECT_EQ(gatewayCredentialKindNamed("Basic"), std::nullopt);
  EXPECT_EQ(gatewayCredentialKindNamed("basic"), GatewayCredentialKind::basic);
  EXPECT_EQ(gatewayBlockReasonNamed("firewall-country"), GatewayBlockReason::country);

  GatewayCredential a{"github", GatewayCredentialKind::header, "authorization", "Bearer ", "nbph_placeholder_0001",
                      std::make_shared<const Secret>("ghp_real_secret")};
  GatewayCredential b{"github", GatewayCredentialKind::header, "x-other", "", "nbph_placeholder_9999",
                      std::make_shared<const Secret>("another")};
  EXPECT_EQ(a.description(), "credential github (header) <secret>");
  EXPECT_EQ(a.description(), b.description());
}

TEST(GatewayBlockRanges, SplitsIntoPartsOf4096) {
  auto list = [](std::size_t n) {
    std::vector<GatewayBlockRange> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i].from = std::to_string(i);
    return v;
  };
  const struct {
    std::size_t n;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}}};
  for (const auto& c : cases) {
    const auto ranges = list(c.n);
    auto parts = GatewayBlockRanges::split(ranges);
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts->size(), c.sizes.size()) << c.n;
    std::vector<GatewayBlockRange> joined;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const auto& p = (*parts)[i];
      EXPECT_EQ(p.part, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(p.parts, static_cast<std::int64_t>(c.sizes.size()));
      EXPECT_EQ(p.total, static_cast<std::int64_t>(c.n));
      EXPECT_EQ(p.ranges.size(), c.sizes[i]);
      joined.insert(joined.end(), p.ranges.begin(), p.ranges.end());
    }
    EXPECT_EQ(joined, ranges);
  }
  auto most = GatewayBlockRanges::split(list(200'000));
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(most->size(), 49u);
  EXPECT_EQ(most->back().ranges.size(), 3392u);
  auto over = GatewayBlockRanges::split(list(200'001));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().description(),
            "message refused: block ranges: 200001 ranges, more than the limit maxBlockRanges (200000)");
}

}  // namespace
}  // namespace nimbar
