#include <gtest/gtest.h>

#include <string>

#include "kit/codec/record.h"
#include "kit/run/run.h"

namespace nimbar {
namespace {

constexpr std::string_view kRequired =
    R"("id":"run_01hzx3k5q8r9t2v4w6y8z0abcd","projectId":"p","agentId":"claude","state":"running","cwd":"/w",)"
    R"("argv":[],"profile":"strict","filesystemMode":"isolated","guestUser":"agent","guestPrivileged":false,)"
    R"("networkMode":"allowlist","changeStatus":"none","snapshotTaken":false,"gapCount":0,"pinned":false)";

std::string runJSON(std::string_view extra = "") {
  std::string s = "{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(RunRecord, RequiredKeysOnlyRoundTrip) {
  const nimbar::Run run = decodeJSON<nimbar::Run>(runJSON(R"("exitCode":null,"newerKey":{"a":1})"));
  EXPECT_FALSE(run.exitCode);
  EXPECT_EQ(run.id.rawValue(), "run_01hzx3k5q8r9t2v4w6y8z0abcd");  // kept as read, lower case included
  const auto written = toJSON(run);
  EXPECT_EQ(written.size(), 15u);
  EXPECT_FALSE(written.contains("exitCode"));
  EXPECT_EQ(decodeJSON<nimbar::Run>(written.dump()), run);
}

TEST(RunRecord, OptionalFieldsRoundTrip) {
  const nimbar::Run run = decodeJSON<nimbar::Run>(runJSON(
      R"("vmId":"anything goes","guestUser":"builder","imageId":"cimg_01HZX3K5Q8R9T2V4W6Y8Z0ABCD","exitCode":3,)"
      R"("stats":{"context":{"size":200000},"failureReason":null},"effectiveConfig":[1,2.5,"x"],"title":"t",)"
      R"("cleanedAt":-5)"));
  EXPECT_EQ(run.vmId->rawValue(), "anything goes");
  EXPECT_EQ(run.guestUser.name, "builder");
  EXPECT_EQ(run.imageId->kind(), AnyImageID::Case::custom);
  EXPECT_EQ(decodeJSON<nimbar::Run>(encodeJSON(run)), run);
  nimbar::Run other = run;
  other.stats = RecordJSON(RecordJSON::Object{});
  EXPECT_NE(other, run);
  other = run;
  other.title.reset();
  EXPECT_NE(other, run);
}

TEST(RunRecord, ReadingFailures) {
  struct Case {
    std::string json;
    codec::DecodeFailure failure;
    std::string description;  // empty: not checked
  };
  std::string noPinned = runJSON();
  noPinned.replace(noPinned.find(R"(,"pinned":false)"), 15, "");
  const std::vector<Case> cases = {
      {noPinned, codec::DecodeFailure::keyNotFound, ""},
      {runJSON(R"("imageId":"foo_01HZX3K5Q8R9T2V4W6Y8Z0ABCD")"), codec::DecodeFailure::dataCorrupted,
       "Not an img_, base_ or cimg_ id: foo_01HZX3K5Q8R9T2V4W6Y8Z0ABCD"},
      {runJSON(R"("state":"cancelled")"), codec::DecodeFailure::dataCorrupted, ""},
      {runJSON(R"("gapCount":"0")"), codec::DecodeFailure::typeMismatch, ""},
      {runJSON(R"("exitCode":1.5)"), codec::DecodeFailure::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    try {
      decodeJSON<nimbar::Run>(c.json);
      ADD_FAILURE() << c.json;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.failure(), c.failure) << c.json;
      if (!c.description.empty()) {
        EXPECT_EQ(e.description(), c.description);
      }
    }
  }
  std::string badId = runJSON();
  badId.replace(badId.find("run_01hzx"), 4, "job_");
  try {
    decodeJSON<nimbar::Run>(badId);
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.description(), "Not a run_ id: job_01hzx3k5q8r9t2v4w6y8z0abcd");
  }
}

}  // namespace
}  // namespace nimbar
