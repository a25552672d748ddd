#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "kit/foundation/nimbar_error.h"
#include "kit/image/build_messages.h"
#include "kit/image/image_status.h"

namespace nimbar::test {
namespace {

using enum ImageDisplayState;
using ImageRules::LineFacts;

Bytes linesOf(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width - 1, 'x') + "\n";
  return toBytes(text);
}

TEST(BuildLog, EndedLogChunkBoundaries) {
  const Bytes log = linesOf(1000, 100);  // 100,000 bytes
  const Bytes oneLongLine = toBytes(std::string(70'000, 'y'));
  const Bytes unfinished = toBytes("a\nlast");
  const std::int64_t far = std::int64_t{1} << 40;
  const struct {
    std::string name;
    const Bytes* log;
    std::int64_t offset;
    std::size_t size;
    std::int64_t next;
    bool ended;
  } cases[] = {
      {"whole lines of a long log", &log, 0, 65'500, 65'500, false},
      {"rest of the log", &log, 65'500, 34'500, 100'000, true},
      {"at the end", &log, 100'000, 0, 100'000, true},
      {"past the end", &log, far, 0, far, true},
      {"a line longer than a chunk passes in full pieces", &oneLongLine, 0, 65'536, 65'536, false},
      {"its tail", &oneLongLine, 65'536, 4'464, 70'000, true},
      {"a last line without newline", &unfinished, 0, 6, 6, true},
      {"empty stored log", nullptr, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto chunk = BuildLog::endedChunk("build_x", c.log ? std::span<const std::byte>(*c.log) : std::span<const std::byte>(), c.offset);
    EXPECT_EQ(chunk.bytes.size(), c.size) << c.name;
    EXPECT_EQ(chunk.nextOffset, c.next) << c.name;
    EXPECT_EQ(chunk.ended, c.ended) << c.name;
    EXPECT_EQ(chunk.buildId, "build_x");
  }
}

TEST(BuildLog, RunningLogKeepsWholeLinesOrFullReads) {
  const struct {
    std::string name;
    Bytes read;
    std::size_t kept;
  } cases[] = {
      {"nothing new", {}, 0},
      {"a partial line waits", toBytes("abc"), 0},
      {"up to the last newline", toBytes("ab\ncd\nef"), 6},
      {"a full read without newline", toBytes(std::string(65'536, 'z')), 65'536},
      {"one byte short of full", toBytes(std::string(65'535, 'z')), 0},
  };
  for (const auto& c : cases) {
    const auto chunk = BuildLog::runningChunk("b", c.read, 40);
    EXPECT_EQ(chunk.bytes.size(), c.kept) << c.name;
    EXPECT_EQ(chunk.nextOffset, 40 + static_cast<std::int64_t>(c.kept)) << c.name;
    EXPECT_FALSE(chunk.ended) << c.name;
  }
}

TEST(ImageRules, DisplayStateFirstMatchWins) {
  const struct {
    std::string name;
    LineFacts facts;
    ImageDisplayState state;
  } cases[] = {
      {"active build beats everything", {.buildActive = true, .lastEndedState = BuildState::failed, .outdated = true}, building},
      {"failed for this key", {.lastEndedState = BuildState::failed, .hasCurrent = true}, buildFailed},
      {"cancelled", {.lastEndedState = BuildState::cancelled}, buildFailed},
      {"interrupted", {.lastEndedState = BuildState::interrupted}, buildFailed},
      {"failed for an older key", {.lastEndedState = BuildState::failed, .lastEndedForCurrentKey = false, .hasCurrent = true}, ready},
      {"refused at the free-space check", {.lastEndedState = BuildState::failed, .lastEndedAtFreeSpaceCheck = true}, missing},
      {"succeeded, no current", {.lastEndedState = BuildState::succeeded}, missing},
      {"outdated", {.hasCurrent = true, .outdated = true}, outdated},
      {"ready", {.hasCurrent = true}, ready},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageRules::displayState(c.facts), c.state) << c.name;
}

TEST(ImageRules, RunActionTexts) {
  const struct {
    ImageDisplayState status;
    std::optional<std::int64_t> version;
    bool freeSpace;
    std::string text;
  } cases[] = {
      {ready, 3, false, "Use version 3."},
      {outdated, 3, false, "Use version 3. The image is outdated. This run uses it until a new version is built."},
      {building, 3, false, "Use version 3. A new image version is building. This run uses the previous version."},
      {building, std::nullopt, false, "Wait for the build that is running."},
      {buildFailed, 2, false, "Use version 2. The last image build failed. This run uses the previous version."},
      {buildFailed, std::nullopt, false, "Fail. The disk is broken."},
      {missing, std::nullopt, true, "Fail. The disk is broken."},
      {missing, std::nullopt, false, "Start the first build and wait for it."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageRules::runAction(c.status, c.version, c.freeSpace, "The disk is broken."), c.text) << enumText(c.status);
}

TEST(ImageRules, OutdatedReasons) {
  constexpr std::int64_t day = kMicrosecondsPerDay;
  constexpr auto maxI64 = std::numeric_limits<std::int64_t>::max();
  const auto image = [](std::optional<std::int64_t> builtAt) {
    Image i;
    i.imageKey = "k";
    i.builtAt = builtAt;
    return i;
  };
  const std::string older14 = "The image is older than 14 days.";
  const struct {
    std::string name;
    Image current;
    std::string key;
    std::int64_t maxAgeDays;
    std::int64_t now;
    std::vector<std::string> reasons;
  } cases[] = {
      {"fresh", image(0), "k", 14, 14 * day, {}},
      {"one microsecond too old", image(0), "k", 14, 14 * day + 1, {older14}},
      {"key and age, in order", image(0), "other", 14, 15 * day, {std::string(ImageRules::keyChangedReason), older14}},
      {"no build time is never too old", image(std::nullopt), "k", 0, maxI64, {}},
      {"negative limit counts as 0", image(0), "k", -5, 1, {"The image is older than 0 days."}},
      {"a huge limit saturates instead of overflowing", image(0), "k", maxI64, maxI64, {}},
      {"an age beyond 64 bits still counts", image(std::numeric_limits<std::int64_t>::min()), "k", 14, 1, {older14}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImageRules::outdatedReasons(c.current, c.key, c.maxAgeDays, c.now), c.reasons) << c.name;
}

TEST(ImageRules, LatestBuildsAndListOrder) {
  std::vector<ImageBuild> builds{
      {.id = "build_a", .state = BuildState::failed, .startedAt = 5, .endedAt = 50},
      {.id = "build_b", .state = BuildState::succeeded, .startedAt = 60},
      {.id = "build_c", .state = BuildState::queued},
      {.id = "build_d", .state = BuildState::running, .startedAt = 70},
  };
  const auto latest = ImageRules::latestBuilds(builds);
  ASSERT_TRUE(latest.active && latest.lastEnded);
  EXPECT_EQ(latest.active->id, "build_d");
  EXPECT_EQ(latest.lastEnded->id, "build_b");

  std::vector<ImageSummary> list{{.kind = ImageKind::project, .agentId = "a", .projectId = "p2"},
                                 {.kind = ImageKind::project, .agentId = "b", .projectId = "p1"},
                                 {.kind = ImageKind::base, .agentId = "z"},
                                 {.kind = ImageKind::base, .agentId = "c"}};
  ImageRules::sortList(list);
  EXPECT_EQ(list[0].agentId, "c");
  EXPECT_EQ(list[1].agentId, "z");
  EXPECT_EQ(list[2].projectId, "p1");
  EXPECT_EQ(list[3].projectId, "p2");
}

}  // namespace
}  // namespace nimbar::test

namespace nimbar::test {
namespace {

std::string checkOutcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const NimbarError& e) {
    return std::string(enumText(e.code())) + ": " + e.message();
  }
}

TEST(BuildRequestChecksTest, Table) {
  using namespace BuildRequestChecks;
  const std::string page = "invalidState: The page must hold 1 to 500 builds and start at 0 or more.";
  const std::string noBuild = "notFound: No build with this id exists.";
  const auto list = [](std::int64_t limit, std::int64_t offset) {
    BuildListRequest r;
    r.limit = limit;
    r.offset = offset;
    return r;
  };
  const struct {
    std::string name;
    std::function<void()> call;
    std::string result;
  } cases[] = {
      {"base request", [] { checkBaseRequest(10, {"claude", "debian"}); }, "ok"},
      {"base request too large", [] { checkBaseRequest(maxRequestBytes + 1, {"claude", std::nullopt}); }, "invalidState: The request is too large."},
      {"empty agent", [] { checkBaseRequest(10, {"", std::nullopt}); }, "invalidState: The request is not valid: the agent id."},
      {"agent of 129 bytes", [] { checkBaseRequest(10, {std::string(129, 'a'), std::nullopt}); }, "invalidState: The request is not valid: the agent id."},
      {"definition with DEL", [] { checkBaseRequest(10, {"claude", "a\x7f"}); }, "invalidState: The request is not valid: the base definition."},
      {"filter too large", [] { checkListSize(maxRequestBytes + 1); }, "invalidState: The filter is too large."},
      {"page 500 at 1,000,000", [&] { checkListRequest(list(500, 1'000'000)); }, "ok"},
      {"limit 0", [&] { checkListRequest(list(0, 0)); }, page},
      {"limit 501", [&] { checkListRequest(list(501, 0)); }, page},
      {"offset -1", [&] { checkListRequest(list(50, -1)); }, page},
      {"offset 1,000,001", [&] { checkListRequest(list(50, 1'000'001)); }, page},
      {"relative root", [&] { auto r = list(50, 0); r.projectRoot = "p"; checkListRequest(r); }, "invalidState: The request is not valid: the project root."},
      {"build id", [] { checkBuildId("build_01J00000000000000000000000"); }, "ok"},
      {"golden id as build", [] { checkBuildId("cimg_01J00000000000000000000000"); }, noBuild},
      {"offset -1", [] { checkLogOffset(-1); }, "invalidState: The log offset must be 0 or more and in range."},
      {"offset 2^40", [] { checkLogOffset(std::int64_t{1} << 40); }, "ok"},
      {"offset 2^40 + 1", [] { checkLogOffset((std::int64_t{1} << 40) + 1); }, "invalidState: The log offset must be 0 or more and in range."},
  };
  for (const auto& c : cases) EXPECT_EQ(checkOutcome(c.call), c.result) << c.name;
}

}  // namespace
}  // namespace nimbar::test
