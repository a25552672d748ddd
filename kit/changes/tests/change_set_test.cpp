#include "kit/changes/change_set.h"

#include <gtest/gtest.h>

#include <limits>

#include "kit/activity/tests/decode_support.h"
#include "kit/changes/apply.h"

namespace nimbar::test {
namespace {

constexpr std::string_view kRun = "run_01HZY8Z3V6Q2W4E5R6T7Y8X9K0";

TEST(ChangeSetState, DeriveAndRunStatus) {
  using enum ChangeDecision;
  struct Case {
    std::vector<ChangeDecision> decisions;
    ChangeSetState state;
    RunChangeStatus run;
  };
  const Case cases[] = {
      {{}, ChangeSetState::discarded, RunChangeStatus::none},
      {{skipped, discarded}, ChangeSetState::discarded, RunChangeStatus::discarded},
      {{held, skipped}, ChangeSetState::pending, RunChangeStatus::pending},
      {{held, applied}, ChangeSetState::partial, RunChangeStatus::partial},
      {{applied, skipped}, ChangeSetState::applied, RunChangeStatus::applied},
      {{pending}, ChangeSetState::pending, RunChangeStatus::pending},
      {{discarded, applied, pending}, ChangeSetState::partial, RunChangeStatus::partial},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveChangeSetState(c.decisions), c.state);
    EXPECT_EQ(runChangeStatus(c.decisions), c.run);
  }
  for (auto s : enumCases<ChangeSetState>()) EXPECT_EQ(enumText(runStatus(s)), enumText(s));
}

Change change(ChangeKind kind, ChangeFlags flags) {
  Change c;
  c.kind = kind;
  c.flags = std::move(flags);
  c.decision = ChangeDecision::applied;
  return c;
}

TEST(ChangeSetStats, CountsKindsAndFlags) {
  using enum ChangeFlag;
  const std::vector<Change> changes{
      change(ChangeKind::added, {ignored}),
      change(ChangeKind::added, {ignored, symlink}),
      change(ChangeKind::modeChanged, {large}),
      change(ChangeKind::typeChanged, {}),
      change(ChangeKind::deleted, {}),
  };
  const auto s = ChangeSetStats::counting(changes, std::nullopt, 4);
  EXPECT_EQ(s.added, 2);
  EXPECT_EQ(s.modeChanged, 1);
  EXPECT_EQ(s.typeChanged, 1);
  EXPECT_EQ(s.deleted, 1);
  EXPECT_EQ(s.modified + s.renamed, 0);
  EXPECT_EQ(s.ignored, 2);
  EXPECT_EQ(s.flagged, 2);
  EXPECT_EQ(s.removedLines, 4);
  EXPECT_EQ(s.firstSeen, std::nullopt);
  EXPECT_EQ(s.total(), 5);

  ChangeSetStats t;
  t.added = 2;
  t.deleted = 1;
  t.flagged = 3;
  t.ignored = 1;
  EXPECT_EQ(t.total(), 3);
  t.added = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(t.total(), std::numeric_limits<std::int64_t>::max());
}

TEST(ChangeSet, JSONForms) {
  ChangeSetStats stats;
  EXPECT_EQ(writtenKeys(stats), (std::vector<std::string>{"added", "deleted", "flagged", "ignored", "modeChanged", "modified",
                                                          "renamed", "typeChanged"}));
  stats.firstSeen.emplace();
  for (int i = 0; i < 5001; ++i) (*stats.firstSeen)["p" + std::to_string(i)] = ChangeFirstSeen{i, i % 2 ? std::optional<std::int64_t>(i) : std::nullopt};
  expectRoundTrip(stats);

  ChangeSet set;
  set.id = "live-" + std::string(kRun);
  set.runId = RunID::fromRawValue(kRun).value();
  EXPECT_TRUE(set.isLive());
  EXPECT_EQ(writtenKeys(set), (std::vector<std::string>{"checkpointN", "createdAt", "id", "incomplete", "runId", "state"}));
  set.checkpointN = 1;
  EXPECT_FALSE(set.isLive());
  set.stats = stats;
  set.decidedAt = 9;
  set.state = ChangeSetState::partial;
  expectRoundTrip(set);

  const std::string checkpoint = R"({"runId":")" + std::string(kRun) + R"(","n":1,"ts":5,"trigger":"run-end","complete":true})";
  EXPECT_EQ(decodeJSON<Checkpoint>(checkpoint).trigger, CheckpointTrigger::runEnd);
  for (const char* bad : {"run_end", "RUN-END", "Stop"}) {
    std::string text = checkpoint;
    text.replace(text.find("run-end"), 7, bad);
    EXPECT_EQ(decodeFault<Checkpoint>(text), "dataCorrupted | trigger: Cannot initialize CheckpointTrigger from invalid String value " + std::string(bad));
  }
  EXPECT_EQ(decodeFault<ChangeSetState>(R"("Pending")"), "dataCorrupted | Cannot initialize ChangeSetState from invalid String value Pending");
  EXPECT_EQ(decodeFault<Checkpoint>(R"({"runId":"run_1","n":1,"ts":5,"trigger":"stop","complete":true})"),
            "dataCorrupted | runId: Not a run_ id: run_1");
  EXPECT_EQ(decodeFault<Checkpoint>(R"({"runId":")" + std::string(kRun) + R"(","n":1,"ts":5,"trigger":"stop"})"),
            "keyNotFound | No value associated with key \"complete\".");
}

TEST(Apply, JSONForm) {
  const std::string base = R"({"id":"0f","runId":")" + std::string(kRun) + R"(","changesetId":"cs","mode":"auto","ts":5)";
  const auto apply = decodeJSON<Apply>(base + R"(,"files":[{"path":"a","postHash":"h","postMode":420}],"undoneAt":null})");
  EXPECT_EQ(apply.mode, ApplyMode::automatic);
  EXPECT_EQ(apply.undoneAt, std::nullopt);
  EXPECT_EQ(writtenKeys(apply.files[0]), (std::vector<std::string>{"path", "postHash", "postMode"}));
  EXPECT_EQ(decodeFault<Apply>(base + "}"), "keyNotFound | No value associated with key \"files\".");
  std::string automatic = base + R"(,"files":[]})";
  automatic.replace(automatic.find("\"auto\""), 6, "\"automatic\"");
  EXPECT_EQ(decodeFault<Apply>(automatic), "dataCorrupted | mode: Cannot initialize ApplyMode from invalid String value automatic");
  std::string badRun = base + R"(,"files":[]})";
  badRun.replace(badRun.find("run_"), 4, "xun_");
  EXPECT_EQ(decodeFault<Apply>(badRun).substr(0, 37), "dataCorrupted | runId: Not a run_ id:");
  Apply two = apply;
  two.files.push_back({"b", "x", std::nullopt, 420, std::nullopt});
  Apply swapped = two;
  std::swap(swapped.files[0], swapped.files[1]);
  EXPECT_NE(two, swapped);
  two.undoneAt = 7;
  expectRoundTrip(two);
}

}  // namespace
}  // namespace nimbar::test
