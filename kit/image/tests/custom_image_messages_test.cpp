#include <gtest/gtest.h>

#include <functional>

#include "kit/foundation/nimbar_error.h"
#include "kit/image/custom_image_limits.h"
#include "kit/image/custom_image_messages.h"

namespace nimbar::test {
namespace {

using Code = NimbarError::Code;
const std::string kCimg = "cimg_01J00000000000000000000000";
const std::string kBuild = "build_01J00000000000000000000000";

// What a call throws: a NimbarError as itself, a decoding failure as "decode", nothing as "ok".
std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const NimbarError& e) {
    return std::string(enumText(e.code())) + ": " + e.message();
  } catch (const codec::DecodeError&) {
    return "decode";
  }
}

const std::string kRootMessage = "invalidState: The project folder must be an absolute path of at most 1024 bytes.";
const std::string kAgentMessage = "invalidState: The agent id is not valid.";
const std::string kFoundMessage = "invalidState: The found files are not valid.";
const std::string kModeMessage = "invalidState: Edit needs a golden image to start from; New takes none.";
const std::string kTagMessage = "configInvalid: " + std::string(CustomImageTag::ruleMessage);

TEST(CustomImageLimits, ChecksTable) {
  using namespace CustomImageLimits;
  const struct {
    std::string name;
    std::function<void()> call;
    std::string result;
  } cases[] = {
      {"root of 1024 bytes", [] { checkProjectRoot("/" + std::string(1023, 'p')); }, "ok"},
      {"root of 1025 bytes", [] { checkProjectRoot("/" + std::string(1024, 'p')); }, kRootMessage},
      {"relative root", [] { checkProjectRoot("p/q"); }, kRootMessage},
      {"empty root", [] { checkProjectRoot(""); }, kRootMessage},
      {"root with NUL", [] { checkProjectRoot(std::string("/a\0b", 4)); }, kRootMessage},
      {"agent of 64", [] { checkAgentId(std::string(64, 'a')); }, "ok"},
      {"agent of 65", [] { checkAgentId(std::string(65, 'a')); }, kAgentMessage},
      {"agent with digits and dash", [] { checkAgentId("claude-2"); }, "ok"},
      {"agent starting with a digit", [] { checkAgentId("2claude"); }, kAgentMessage},
      {"agent starting with dash", [] { checkAgentId("-claude"); }, kAgentMessage},
      {"agent upper case", [] { checkAgentId("Claude"); }, kAgentMessage},
      {"agent underscore", [] { checkAgentId("cl_aude"); }, kAgentMessage},
      {"empty agent", [] { checkAgentId(""); }, kAgentMessage},
      {"64 found files", [] { checkFound(std::vector<std::string>(64, "/k"), std::nullopt); }, "ok"},
      {"65 found files", [] { checkFound(std::vector<std::string>(65, "/k"), std::nullopt); }, kFoundMessage},
      {"found file of 512", [] { checkFound({"/" + std::string(511, 'f')}, std::nullopt); }, "ok"},
      {"found file of 513", [] { checkFound({"/" + std::string(512, 'f')}, std::nullopt); }, kFoundMessage},
      {"relative found file", [] { checkFound({"home/.ssh/id"}, std::nullopt); }, kFoundMessage},
      {"fault of 512", [] { checkFound({}, std::string(512, 'x')); }, "ok"},
      {"fault of 513", [] { checkFound({}, std::string(513, 'x')); }, kFoundMessage},
      {"empty fault", [] { checkFound({}, std::string()); }, "ok"},
      {"golden id", [&] { parse<CustomImageIDPrefix>(kCimg); }, "ok"},
      {"golden id as session", [&] { parse<BuildIDPrefix>(kCimg); }, "invalidState: Not a build_ id."},
      {"session id as golden", [&] { parse<CustomImageIDPrefix>(kBuild); }, "invalidState: Not a cimg_ id."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.result) << c.name;
}

TEST(CustomImageMessages, DecodeTable) {
  const auto session = [](const std::string& body) { return R"({"projectRoot":"/p","agentId":"claude",)" + body + "}"; };
  const struct {
    std::string name;
    std::function<void()> call;
    std::string result;
  } cases[] = {
      {"list: empty object", [] { decodeJSON<ListCustomImagesRequest>("{}"); }, "ok"},
      {"list: root checked first", [] { decodeJSON<ListCustomImagesRequest>(R"({"projectRoot":"rel","agentId":"X"})"); }, kRootMessage},
      {"list: bad agent", [] { decodeJSON<ListCustomImagesRequest>(R"({"agentId":"X"})"); }, kAgentMessage},
      {"start: new", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"new")")); }, "ok"},
      {"start: edit with source", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"edit","sourceId":")" + kCimg + "\"")); }, "ok"},
      {"start: edit without source", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"edit","sourceId":null)")); }, kModeMessage},
      {"start: new with source", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"new","sourceId":")" + kCimg + "\"")); }, kModeMessage},
      {"start: bad root before mode", [&] { decodeJSON<StartImageSessionRequest>(R"({"projectRoot":"p","agentId":"claude","mode":"edit"})"); }, kRootMessage},
      {"start: mode New", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"New")")); }, "decode"},
      {"start: source of the build kind", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"edit","sourceId":")" + kBuild + "\"")); }, "decode"},
      {"start: bad tag", [&] { decodeJSON<StartImageSessionRequest>(session(R"("mode":"new","tag":"Bad")")); }, kTagMessage},
      {"status: without foundFiles", [] { decodeJSON<ImageSessionStatusReply>(R"({"state":"ready"})"); }, "decode"},
      {"status: empty foundFiles", [] { decodeJSON<ImageSessionStatusReply>(R"({"state":"ready","foundFiles":[]})"); }, "ok"},
      {"status: relative found file", [] { decodeJSON<ImageSessionStatusReply>(R"({"state":"ready","foundFiles":["x"]})"); }, kFoundMessage},
      {"status: unknown state", [] { decodeJSON<ImageSessionStatusReply>(R"({"state":"sealed","foundFiles":[]})"); }, "decode"},
      {"summary: bad tag", [&] { decodeJSON<CustomImageSummary>(R"({"id":")" + kCimg + R"(","agentId":"a","projectId":"p","projectPath":"/p","tag":"A","version":"v1.0.0","sizeBytes":1,"createdAt":1,"inUse":false})"); }, kTagMessage},
      {"summary: no tag", [&] { decodeJSON<CustomImageSummary>(R"({"id":")" + kCimg + R"(","agentId":"a","projectId":"p","projectPath":"/p","version":"v1.0.0","sizeBytes":1,"createdAt":1,"inUse":false,"x":1})"); }, "ok"},
      {"create: tag null", [&] { decodeJSON<CreateCustomImageRequest>(R"({"sessionId":")" + kBuild + R"(","tag":null,"allowFoundFiles":true})"); }, "ok"},
      {"create: without allowFoundFiles", [&] { decodeJSON<CreateCustomImageRequest>(R"({"sessionId":")" + kBuild + R"("})"); }, "decode"},
      {"create: golden id as session", [&] { decodeJSON<CreateCustomImageRequest>(R"({"sessionId":")" + kCimg + R"(","allowFoundFiles":true})"); }, "decode"},
      {"create reply: without foundFiles", [] { decodeJSON<CreateCustomImageReply>("{}"); }, "decode"},
      {"create reply: 65 files", [] { decodeJSON<CreateCustomImageReply>(encodeJSON(CreateCustomImageReply{.foundFiles = std::vector<std::string>(65, "/k")})); }, kFoundMessage},
      {"create reply: fault of 513", [] { decodeJSON<CreateCustomImageReply>(R"({"foundFiles":[],"privilegeFault":")" + std::string(513, 'x') + "\"}"); }, kFoundMessage},
      {"rename: bad new tag", [&] { decodeJSON<RenameCustomImageTagRequest>(R"({"imageId":")" + kCimg + R"(","newTag":"a..b"})"); }, kTagMessage},
      {"choice: relative root and bad agent", [] { decodeJSON<SetCustomImageChoiceRequest>(R"({"projectRoot":"p","agentId":"X","choice":"none"})"); }, kRootMessage},
      {"choice: bad agent", [] { decodeJSON<SetCustomImageChoiceRequest>(R"({"projectRoot":"/p","agentId":"X","choice":"none"})"); }, kAgentMessage},
      {"choice: bad choice", [] { decodeJSON<SetCustomImageChoiceRequest>(R"({"projectRoot":"/p","agentId":"a","choice":"tag:"})"); }, "invalidState: The choice must be newest, none or tag:<tag>."},
      {"done: any value", [] { decodeJSON<CustomImageDone>(R"([1,{"a":null}])"); }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.call), c.result) << c.name;
}

TEST(CustomImageMessages, MakingChecksAndMinimalEncodings) {
  EXPECT_EQ(outcome([] { StartImageSessionRequest::make("rel", "claude", ImageSessionMode::edit); }), kRootMessage);
  EXPECT_EQ(outcome([] { StartImageSessionRequest::make("/p", "claude", ImageSessionMode::edit); }), kModeMessage);
  EXPECT_EQ(outcome([] { SetCustomImageChoiceRequest::make("rel", "claude", CustomImageChoice::none()); }), kRootMessage);
  EXPECT_EQ(outcome([] { ListCustomImagesRequest::make(std::nullopt, "Bad"); }), kAgentMessage);

  EXPECT_EQ(encodeJSON(ListCustomImagesRequest::make(std::nullopt, std::nullopt)), "{}");
  EXPECT_EQ(encodeJSON(ImageSessionStatusReply{}), R"({"foundFiles":[],"state":"starting"})");
  // A reply breaking the limits can be made and written; only reading it checks.
  const ImageSessionStatusReply bad{.foundFiles = {"relative"}};
  EXPECT_EQ(encodeJSON(bad), R"({"foundFiles":["relative"],"state":"starting"})");

  const CreateCustomImageRequest create{.sessionId = *BuildID::fromRawValue(kBuild)};
  EXPECT_EQ(encodeJSON(create), R"({"allowFoundFiles":false,"sessionId":")" + kBuild + "\"}");
  EXPECT_EQ(decodeJSON<CreateCustomImageRequest>(encodeJSON(create)), create);
  EXPECT_EQ(encodeJSON(CreateCustomImageReply{}), R"({"foundFiles":[]})");
  const RenameCustomImageTagRequest rename{.imageId = *CustomImageID::fromRawValue(kCimg)};
  EXPECT_EQ(encodeJSON(rename), R"({"imageId":")" + kCimg + "\"}");

  const auto choice = SetCustomImageChoiceRequest::make("/p", "claude", CustomImageChoice::none());
  EXPECT_EQ(encodeJSON(choice), R"({"agentId":"claude","choice":"none","projectRoot":"/p"})");
  EXPECT_EQ(decodeJSON<SetCustomImageChoiceRequest>(encodeJSON(choice)), choice);

  const auto start = StartImageSessionRequest::make("/p", "claude", ImageSessionMode::newSeries, std::nullopt,
                                                    CustomImageTag::parse("stable"));
  EXPECT_EQ(encodeJSON(start), R"({"agentId":"claude","mode":"new","projectRoot":"/p","tag":"stable"})");
  EXPECT_EQ(decodeJSON<StartImageSessionRequest>(encodeJSON(start)), start);
  EXPECT_EQ(encodeJSON(CustomImageDone{}), "{}");
  EXPECT_EQ(encodeJSON(ImageSessionStarted{.sessionId = *BuildID::fromRawValue(kBuild)}),
            R"({"sessionId":")" + kBuild + R"(","state":"starting"})");
}

}  // namespace
}  // namespace nimbar::test
