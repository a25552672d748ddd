#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/codec/record.h"
#include "kit/run/run_summary.h"

namespace nimbar {
namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> notes;
  for (int i = 1; i <= n; ++i) notes.push_back("note " + std::to_string(i));
  return notes;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RunSummary, NotesKeepFirstSevenAndLast) {
  RunSummary s{.id = "run_1", .notes = numbered(9)};
  EXPECT_EQ(s.notes.list(), (std::vector<std::string>{"note 1", "note 2", "note 3", "note 4", "note 5", "note 6",
                                                      "note 7", "note 9"}));
  s.notes = numbered(8);
  EXPECT_EQ(s.notes.list(), numbered(8));
  s.notes = numbered(12);
  EXPECT_EQ(s.notes.size(), 8u);
  EXPECT_EQ(s.notes[7], "note 12");
}

TEST(RunSummary, LongNotesAreCutOnWholeCharacters) {
  struct Case {
    std::string note;
    std::string want;
  };
  const std::string e = "e\u0301";  // a character of two scalars and three bytes
  const std::vector<Case> cases = {
      {std::string(600, 'a'), std::string(512, 'a')},
      {std::string(512, 'a'), std::string(512, 'a')},
      {repeat("é", 300), repeat("é", 256)},
      {repeat("€", 171), repeat("€", 170)},
      {repeat(e, 200), repeat(e, 170)},  // never splits the accent from its letter
      {"a" + repeat("\u0301", 300), ""},  // one character longer than the bound
  };
  for (const auto& c : cases) {
    const auto bounded = RunSummary::boundedNotes({c.note});
    ASSERT_EQ(bounded.size(), 1u);
    EXPECT_EQ(bounded[0], c.want) << c.note.size();
  }
}

TEST(RunSummary, NotesAreOptionalOnReadingAndAlwaysWritten) {
  const auto s = decodeJSON<RunSummary>(
      R"({"id":"run_1","projectId":"p","agentId":"a","state":"running","cwd":"/w","profile":"strict"})");
  EXPECT_TRUE(s.notes.empty());
  EXPECT_EQ(encodeJSON(s),
            R"({"agentId":"a","cwd":"/w","id":"run_1","notes":[],"profile":"strict","projectId":"p","state":"running"})");
  const auto bounded = decodeJSON<RunSummary>(
      R"({"id":"r","projectId":"p","agentId":"a","state":"paused","cwd":"/w","profile":"s","notes":["1","2","3","4","5","6","7","8","9"]})");
  EXPECT_EQ(bounded.notes.size(), 8u);
  EXPECT_EQ(bounded.notes[7], "9");
}

TEST(RunSummary, ModeFieldsReadLenientlyOthersStrictly) {
  const std::string base = R"("id":"r","projectId":"p","agentId":"a","cwd":"/w","profile":"s",)";
  const auto s = decodeJSON<RunSummary>("{" + base +
                                        R"("state":"running","networkMode":"sideways","startPermissionMode":3,)"
                                        R"("permissionMode":{"x":1},"permissionModeAsked":"plan"})");
  EXPECT_FALSE(s.networkMode);
  EXPECT_FALSE(s.startPermissionMode);
  EXPECT_FALSE(s.permissionMode);
  EXPECT_EQ(s.permissionModeAsked, AgentLiveMode::plan);
  EXPECT_THROW(decodeJSON<RunSummary>("{" + base + R"("state":"sideways"})"), codec::DecodeError);
  EXPECT_THROW(decodeJSON<RunSummary>("{" + base + R"("state":"running","standby":"yes"})"), codec::DecodeError);
  EXPECT_THROW(decodeJSON<RunSummary>("[]"), codec::DecodeError);
}

TEST(RunListRequest, LimitAndOffsetAreRequiredInJSON) {
  EXPECT_EQ(encodeJSON(RunListRequest{}), R"({"limit":50,"offset":0})");
  EXPECT_THROW(decodeJSON<RunListRequest>(R"({"projectId":"p"})"), codec::DecodeError);
  EXPECT_THROW(decodeJSON<RunListRequest>(R"({"limit":5,"offset":0,"states":["gone"]})"), codec::DecodeError);
  const auto empty = decodeJSON<RunListRequest>(R"({"limit":5,"offset":1,"states":[]})");
  ASSERT_TRUE(empty.states);
  EXPECT_TRUE(empty.states->empty());
}

TEST(SetRunLabelRequest, CleanTitle) {
  struct Case {
    std::string title;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"  Fix\tthe\nbuild  ", "Fixthebuild"},
      {" \t\n \r\n", std::nullopt},
      {"", std::nullopt},
      {std::string(250, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + " bcd", std::string(199, 'a')},
      {"\u00a0\u3000Title\u2028\u00a0", "Title"},
      {"a\u200Db\u00ADc\u2029d", "abcd"},
      // A joiner removed splits an emoji sequence into characters counted one by one.
      {repeat("\U0001F468\u200D\U0001F469", 150), repeat("\U0001F468\U0001F469", 100)},
      {repeat("e\u0301", 201), repeat("e\u0301", 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(SetRunLabelRequest::cleanTitle(c.title), c.want) << c.title;
}

TEST(SetRunLabelRequest, ClearTitleIsRequiredAndAlwaysWritten) {
  EXPECT_EQ(encodeJSON(SetRunLabelRequest{.runId = "r"}), R"({"clearTitle":false,"runId":"r"})");
  EXPECT_THROW(decodeJSON<SetRunLabelRequest>(R"({"runId":"r"})"), codec::DecodeError);
  EXPECT_EQ(decodeJSON<RunDiskUseReply>(R"({"runId":"r","diskBytes":1,"diskApparentBytes":2,"measuredAt":3})"),
            (RunDiskUseReply{"r", 1, 2, 3}));
  EXPECT_EQ(toJSON(RunDiskUseReply{.runId = "r"}).size(), 4u);
}

}  // namespace
}  // namespace nimbar
