#include <gtest/gtest.h>

#include "kit/codec/record.h"
#include "kit/run/project.h"

namespace nimbar {
namespace {

Project sample() { return Project{.id = "prj_1", .path = "/home/u/app", .name = "app", .configValid = true, .createdAt = 5}; }

TEST(Project, AbsentOptionalsAreLeftOut) {
  EXPECT_EQ(encodeJSON(sample()), R"({"configValid":true,"createdAt":5,"id":"prj_1","name":"app","path":"/home/u/app"})");
  Project ran = sample();
  ran.lastRunAt = 0;
  EXPECT_EQ(toJSON(ran)["lastRunAt"], 0);
  EXPECT_NE(ran, sample());
  EXPECT_EQ(decodeJSON<Project>(encodeJSON(ran)), ran);
}

TEST(Project, ReadsNullAsAbsentAndRefusesMissingRequired) {
  const auto p = decodeJSON<Project>(
      R"({"id":"p","path":"/x","name":"n","configValid":false,"createdAt":1,"volumeId":null,"extra":[1]})");
  EXPECT_FALSE(p.volumeId);
  for (const char* bad : {R"({"id":"p","path":"/x","name":"n","configValid":false})",
                          R"({"id":"p","path":"/x","name":"n","createdAt":1})",
                          R"({"id":"p","path":"/x","name":3,"configValid":false,"createdAt":1})",
                          R"({"id":"p","path":"/x","name":"n","configValid":false,"createdAt":"1"})",
                          R"({"id":null,"path":"/x","name":"n","configValid":false,"createdAt":1})"})
    EXPECT_THROW(decodeJSON<Project>(bad), codec::DecodeError) << bad;
}

TEST(Project, TextsCompareByCanonicalEquivalence) {
  Project composed = sample(), decomposed = sample(), upper = sample();
  composed.name = "caf\u00e9";
  decomposed.name = "cafe\u0301";
  EXPECT_EQ(composed, decomposed);
  upper.path = "/home/u/App";
  EXPECT_NE(upper, sample());
  composed.configHash = "h";
  EXPECT_NE(composed, decomposed);
}

}  // namespace
}  // namespace nimbar
