#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/codec/testing.h"
#include "kit/image/build_messages.h"
#include "kit/image/image.h"
#include "kit/image/image_build.h"
#include "kit/image/image_status.h"

namespace nimbar::test {
namespace {

using codec::testing::decodes;

TEST(ImageRecords, MinimalEncodingsHoldOnlyRequiredKeys) {
  Image image{.id = "base_x", .imageKey = "k", .path = "p"};
  EXPECT_EQ(encodeJSON(image),
            R"({"current":false,"guest":"linux","id":"base_x","imageKey":"k","kind":"base","path":"p","state":"ready","version":0})");
  EXPECT_EQ(decodeJSON<Image>(encodeJSON(image)), image);

  ImageBuild build{.id = "build_x", .trigger = BuildTrigger::guestUpdate};
  EXPECT_EQ(encodeJSON(build), R"({"id":"build_x","kind":"base","state":"queued","trigger":"guest-update"})");
  EXPECT_EQ(decodeJSON<ImageBuild>(encodeJSON(build)), build);

  const BuildSummary summary = BuildSummary::of(build);
  EXPECT_EQ(encodeJSON(summary), R"({"id":"build_x","kind":"base","state":"queued","trigger":"guest-update"})");

  EXPECT_EQ(encodeJSON(BuildBaseRequest{"claude", std::nullopt}), R"({"agentId":"claude"})");
  EXPECT_EQ(decodeJSON<BuildBaseRequest>(R"({"agentId":"claude","baseDefinition":null})"),
            (BuildBaseRequest{"claude", std::nullopt}));
  EXPECT_EQ(encodeJSON(BuildStartReply::nothing("Up to date.")), R"({"joined":false,"nothingBuilt":"Up to date."})");
  EXPECT_EQ(encodeJSON(BuildListRequest{}), R"({"activeOnly":false,"limit":50,"offset":0})");
  EXPECT_EQ(encodeJSON(ImageSummary{.agentId = "a"}), R"({"agentId":"a","kind":"base","status":"missing","version":0})");
  EXPECT_EQ(encodeJSON(ImageListReply{}), R"({"autoRebuild":false,"images":[]})");
  EXPECT_EQ(encodeJSON(BuildLogChunk{"b", toBytes("hi\n"), 3, true}),
            R"({"buildId":"b","bytes":"aGkK","ended":true,"nextOffset":3})");
}

TEST(ImageRecords, ManifestHoldingNullReadsBackAbsent) {
  Image image{.id = "img_x", .imageKey = "k", .path = "p", .manifest = RecordJSON(nullptr)};
  const auto text = encodeJSON(image);
  EXPECT_NE(text.find(R"("manifest":null)"), std::string::npos);
  EXPECT_EQ(decodeJSON<Image>(text).manifest, std::nullopt);
  Image withManifest = image;
  withManifest.manifest = RecordJSON(RecordJSON::Object{{"agentVersion", RecordJSON("1.2")}});
  EXPECT_EQ(decodeJSON<Image>(encodeJSON(withManifest)), withManifest);
  EXPECT_NE(withManifest, (Image{.id = "img_x", .imageKey = "k", .path = "p"}));
}

// Every field keeps the record rules of its table: another kind or null fails at the field, an
// optional one may be absent or null, enum texts match case by case, integers are whole and
// unknown keys are passed over. The members the replies must carry are among the required ones.
TEST(ImageRecords, EveryFieldKeepsTheRecordRules) {
  using codec::testing::recordRules;
  const auto expectKept = [](const codec::testing::RuleReport& report, std::string_view name,
                             std::initializer_list<std::string_view> mustBeThere) {
    EXPECT_EQ(report.faults, std::vector<std::string>{}) << name;
    for (const auto key : mustBeThere)
      EXPECT_NE(std::find(report.required.begin(), report.required.end(), key), report.required.end()) << name << ": " << key;
  };
  expectKept(recordRules<Image>(), "Image", {"current"});
  expectKept(recordRules<ImageBuild>(), "ImageBuild", {"trigger", "state"});
  expectKept(recordRules<BuildStartReply>(), "BuildStartReply", {"joined"});
  expectKept(recordRules<BuildListRequest>(), "BuildListRequest", {"activeOnly", "limit", "offset"});
  expectKept(recordRules<BuildLogChunk>(), "BuildLogChunk", {"bytes", "ended"});
  expectKept(recordRules<ImageSummary>(), "ImageSummary", {"status"});
  expectKept(recordRules<ImageStatusReply>(), "ImageStatusReply", {"inUse", "outdatedReasons"});
  // Near misses of the raw texts, and log bytes as strict Base64.
  EXPECT_EQ(enumFrom<BuildTrigger>("guestUpdate"), std::nullopt);
  EXPECT_EQ(enumFrom<BuildState>("canceled"), std::nullopt);
  EXPECT_EQ(enumFrom<BaseImageState>("outofdate"), std::nullopt);
  EXPECT_FALSE(decodes<BuildLogChunk>(R"({"buildId":"b","bytes":"a-==","nextOffset":0,"ended":false})"));
  EXPECT_FALSE(decodes<BuildLogChunk>(R"({"buildId":"b","bytes":"aGk","nextOffset":0,"ended":false})"));
}

TEST(ImageRecords, SummaryHasEndedByState) {
  for (const auto state : enumCases<BuildState>()) {
    BuildSummary s{.state = state};
    EXPECT_EQ(s.hasEnded(), state != BuildState::queued && state != BuildState::running) << enumText(state);
  }
}

TEST(ImageMoves, CurrentVersionMovesWithinItsLine) {
  std::vector<Image> line{{.id = "v1", .version = 1, .current = true},
                          {.id = "v2", .version = 2},
                          {.id = "v3", .version = 3, .state = ImageState::superseded}};
  makeCurrent(line, "v2");
  EXPECT_EQ(line[0].state, ImageState::superseded);
  EXPECT_FALSE(line[0].current);
  EXPECT_TRUE(line[1].current);
  EXPECT_FALSE(markDeleting(line, "v2"));  // the current version is never marked
  EXPECT_TRUE(markDeleting(line, "v1"));
  EXPECT_EQ(line[0].state, ImageState::deleting);
  makeCurrent(line, "v3");  // reuse of an older version with an equal key
  EXPECT_EQ(line[2].state, ImageState::ready);
  EXPECT_TRUE(line[2].current);
  EXPECT_EQ(line[1].state, ImageState::superseded);
}

TEST(BuildMovesTest, StagesSetTheirFields) {
  const struct {
    std::string name;
    std::function<void(ImageBuild&)> move;
    BuildState state;
    std::optional<std::int64_t> startedAt;
    std::optional<std::int64_t> endedAt;
    std::optional<std::string> imageId;
  } cases[] = {
      {"start", [](ImageBuild& b) { BuildMoves::start(b, 10); }, BuildState::running, 10, std::nullopt, std::nullopt},
      {"reuse without running", [](ImageBuild& b) { BuildMoves::succeed(b, 20, "img_1"); }, BuildState::succeeded, 20, 20, "img_1"},
      {"run then succeed", [](ImageBuild& b) { BuildMoves::start(b, 10); BuildMoves::succeed(b, 20, "img_1"); }, BuildState::succeeded, 10, 20, "img_1"},
      {"fail while preparing", [](ImageBuild& b) { BuildMoves::fail(b, BuildState::failed, 30, "prepare", 5); }, BuildState::failed, 5, 30, std::nullopt},
      {"cancel before start", [](ImageBuild& b) { BuildMoves::fail(b, BuildState::cancelled, 30, std::nullopt); }, BuildState::cancelled, std::nullopt, 30, std::nullopt},
      {"start kept at end", [](ImageBuild& b) { BuildMoves::start(b, 10); BuildMoves::fail(b, BuildState::failed, 30, "x", 5); }, BuildState::failed, 10, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    ImageBuild b{.id = "build_x"};
    c.move(b);
    EXPECT_EQ(b.state, c.state) << c.name;
    EXPECT_EQ(b.startedAt, c.startedAt) << c.name;
    EXPECT_EQ(b.endedAt, c.endedAt) << c.name;
    EXPECT_EQ(b.imageId, c.imageId) << c.name;
  }
}

}  // namespace
}  // namespace nimbar::test
