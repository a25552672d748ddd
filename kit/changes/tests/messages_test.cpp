#include <gtest/gtest.h>

#include "kit/changes/file_diff.h"
#include "kit/changes/file_history.h"
#include "kit/activity/tests/decode_support.h"
#include "kit/changes/undo_resume.h"

namespace nimbar::test {
namespace {

TEST(FileDiff, RequiredKeysAndDisplayPath) {
  EXPECT_EQ(FileDiffRequest{}.checkpoint, 1);
  EXPECT_EQ(decodeFault<FileDiffRequest>(R"({"runId":"r","path":"p"})"),
            "keyNotFound | No value associated with key \"checkpoint\".");
  EXPECT_EQ(decodeFault<FileDiffReply>(R"({"path":"p","displayPath":"p","hunks":[],"truncated":false})"),
            "keyNotFound | No value associated with key \"binary\".");
  EXPECT_EQ(decodeFault<FileDiffReply>(R"({"path":"p","hunks":[],"binary":false,"truncated":false})"),
            "keyNotFound | No value associated with key \"displayPath\".");
  EXPECT_EQ(decodeFault<FileDiffReply>(
                R"({"path":"p","displayPath":"p","hunks":[{"baseStart":0,"baseLines":0,"headStart":1,"headLines":1,"lines":[{"op":"+","text":"x"}]}],"binary":false,"truncated":false})"),
            "dataCorrupted | hunks/0/lines/0/op: Cannot initialize DiffLineOp from invalid String value +");

  const FileDiffReply reply("a\tb", {}, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.path, "a\tb");
  EXPECT_EQ(reply.displayPath, "a\\u{9}b");
  EXPECT_EQ(writtenKeys(reply), (std::vector<std::string>{"binary", "displayPath", "hunks", "path", "truncated"}));

  // Only the checkpoint (1) and the live workspace (0) name a head side.
  for (const std::int64_t n : {-1, 2, 7}) {
    const auto refusal = FileDiffRequest{"r", "p", n}.checkpointViolation();
    ASSERT_TRUE(refusal.has_value()) << n;
    EXPECT_EQ(refusal->message(), "A run has one checkpoint, number 1, and its live workspace, number 0.");
    EXPECT_EQ(refusal->code(), NimbarError::Code::invalidState);
  }
  EXPECT_FALSE((FileDiffRequest{"r", "p", 0}.checkpointViolation()));
  EXPECT_FALSE((FileDiffRequest{"r", "p", 1}.checkpointViolation()));

  // The display path travels as sent.
  const auto read = decodeJSON<FileDiffReply>(R"({"path":"a","displayPath":"shown","hunks":[],"binary":true,"truncated":false})");
  EXPECT_EQ(read.displayPath, "shown");
  FileDiffReply other = read;
  other.displayPath = "a";
  EXPECT_NE(read, other);
}

TEST(FileDiff, RoundTripsAHunk) {
  const FileDiffReply reply("new.txt",
                            {DiffHunk{0, 0, 1, 2, {{DiffLineOp::added, "one\n"}, {DiffLineOp::added, "two\r\n"}}}},
                            false, true, std::nullopt, std::nullopt, std::string(64, 'f'), std::nullopt, 9);
  expectRoundTrip(reply);
  EXPECT_EQ(toJSON(reply)["hunks"][0]["lines"][1]["op"], "added");
}

TEST(FileHistory, DefaultsApplyOnlyInCode) {
  EXPECT_EQ(writtenKeys(FileHistoryRequest{"run_x", std::nullopt}), std::vector<std::string>{"runId"});
  EXPECT_EQ(decodeJSON<FileHistoryRequest>(R"({"runId":"r","path":null})"), (FileHistoryRequest{"r", std::nullopt}));
  EXPECT_FALSE(FileHistoryReply{{}}.truncated);
  EXPECT_EQ(decodeFault<FileHistoryReply>(R"({"versions":[]})"), "keyNotFound | No value associated with key \"truncated\".");
  const auto odd = decodeJSON<FileVersion>(R"({"path":"a","seq":1,"ts":2,"op":"renamed","size":3,"stored":true})");
  EXPECT_EQ(odd.op, "renamed");
  const FileVersion v1{"a", 1, 10, "create", 3, true}, v2{"a", 2, 11, "delete", 0, false};
  EXPECT_NE((FileHistoryReply{{v1, v2}}), (FileHistoryReply{{v2, v1}}));
  expectRoundTrip(FileHistoryReply{{v1, v2}, true});
  expectRoundTrip(FileVersionDiffRequest{"run", "a/b", 2});
}

TEST(UndoResume, ChoicesAndRequiredKeys) {
  EXPECT_EQ(InterruptedApply{"id"}.choices, (std::vector<ResumeApplyChoice>{ResumeApplyChoice::finish, ResumeApplyChoice::undo}));
  EXPECT_TRUE(decodeJSON<InterruptedApply>(R"({"applyId":"a","choices":[]})").choices.empty());
  EXPECT_EQ(decodeFault<InterruptedApply>(R"({"applyId":"a"})"), "keyNotFound | No value associated with key \"choices\".");
  EXPECT_EQ(decodeJSON<ResumeApplyRequest>(R"({"runId":"r","applyId":"a","choice":"undo"})").choice, ResumeApplyChoice::undo);
  EXPECT_EQ(decodeFault<ResumeApplyRequest>(R"({"runId":"r","applyId":"a","choice":"UNDO"})"),
            "dataCorrupted | choice: Cannot initialize ResumeApplyChoice from invalid String value UNDO");
  EXPECT_NE((InterruptedApply{"a", {ResumeApplyChoice::finish, ResumeApplyChoice::undo}}),
            (InterruptedApply{"a", {ResumeApplyChoice::undo, ResumeApplyChoice::finish}}));
  expectRoundTrip(ApplyRef{"run_1", "0f0f"});
  EXPECT_EQ(decodeFault<ApplyRef>(R"({"runId":"r"})"), "keyNotFound | No value associated with key \"applyId\".");
}

}  // namespace
}  // namespace nimbar::test
