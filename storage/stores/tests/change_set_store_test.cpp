#include "storage/stores/change_set_store.h"

#include <gtest/gtest.h>

#include "kit/activity/event.h"
#include "storage/rows/event_rows.h"
#include "storage/stores/change_rows.h"
#include "storage/stores/tests/store_fixture.h"

namespace nimbar::storage {
namespace {

using namespace testing;
using ChangeSets = StoreTest;

Change change(std::string path, ChangeDecision decision = ChangeDecision::pending, ChangeFlags flags = {},
              std::optional<std::string> oldPath = std::nullopt, std::optional<std::string> reason = std::nullopt) {
  Change c;
  c.changesetId = "elsewhere";
  c.path = std::move(path);
  c.kind = oldPath ? ChangeKind::renamed : ChangeKind::modified;
  c.flags = std::move(flags);
  c.oldPath = std::move(oldPath);
  c.reason = std::move(reason);
  c.decision = decision;
  return c;
}

ChangeSet set(std::string id, const RunID& run, std::int64_t n, std::int64_t createdAt = 100,
              std::optional<std::int64_t> decidedAt = std::nullopt) {
  ChangeSet s;
  s.id = std::move(id);
  s.runId = run;
  s.checkpointN = n;
  s.createdAt = createdAt;
  s.decidedAt = decidedAt;
  return s;
}

TEST_F(ChangeSets, FlagExtrasShareOneColumnAndReadBack) {
  const RunID run = runId('A');
  addRun(run);
  using F = ChangeFlag;
  const std::vector<std::pair<Change, std::string>> cases = {
      {change("p1", ChangeDecision::pending, {F::symlink, F::binary, F::large}), R"({"flags":["binary","large","symlink"]})"},
      {change("p2", ChangeDecision::pending, {}, "a/b"), R"({"oldPath":"a/b"})"},
      {change("p3", ChangeDecision::pending, {}, std::nullopt, "excluded"), R"({"reason":"excluded"})"},
      {change("p4"), "NULL"},
  };
  std::vector<Change> rows;
  for (const auto& [c, _] : cases) rows.push_back(c);
  write([&](Connection& c) { insertChangeSet(c, set("s1", run, 1), rows); });
  for (const auto& [c, stored] : cases) {
    EXPECT_EQ(text("SELECT flags FROM changes WHERE path = '" + c.path + "'"), stored) << c.path;
    Change expected = c;
    expected.changesetId = "s1";
    EXPECT_EQ(read([&](Connection& conn) { return changes(conn, "s1", std::nullopt, 10); })
                  .at(static_cast<std::size_t>(c.path[1] - '1')),
              expected);
  }
  // Stored lists are read as sets; unknown keys are ignored; damage names the first unknown flag.
  write([](Connection& c) {
    c.execute(R"(UPDATE changes SET flags = '{"flags":["large","binary","large"],"x":1}' WHERE path = 'p1')");
  });
  EXPECT_EQ(read([](Connection& c) { return changes(c, "s1", std::nullopt, 1); }).at(0).flags,
            (ChangeFlags{F::binary, F::large}));
  write([](Connection& c) { c.execute(R"(UPDATE changes SET flags = '{"flags":["nope","never"]}' WHERE path = 'p1')"); });
  EXPECT_EQ(errorOf([&] { read([](Connection& c) { return changes(c, "s1", std::nullopt, 1); }); }).message(),
            "A database row is damaged: column flags holds the unknown flag \"nope\".");
  write([](Connection& c) { c.execute("UPDATE changes SET flags = 'null' WHERE path = 'p1'"); });
  EXPECT_EQ(errorOf([&] { read([](Connection& c) { return changes(c, "s1", std::nullopt, 1); }); }).message(),
            "A database row is damaged: column flags is not the JSON it should be.");
}

TEST_F(ChangeSets, StateAndDecisionTimeFollowTheDecisions) {
  const RunID run = runId('A');
  addRun(run);
  using D = ChangeDecision;
  struct Case {
    std::vector<D> decisions;
    std::optional<std::int64_t> decidedAt;
    ChangeSetState state;
    std::optional<std::int64_t> storedDecidedAt;
    RunChangeStatus status;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, ChangeSetState::discarded, 100, RunChangeStatus::none},
      {{D::pending, D::applied}, 7, ChangeSetState::partial, std::nullopt, RunChangeStatus::partial},
      {{D::held}, std::nullopt, ChangeSetState::pending, std::nullopt, RunChangeStatus::pending},
      {{D::skipped, D::discarded}, 7, ChangeSetState::discarded, 7, RunChangeStatus::discarded},
      {{D::skipped, D::discarded}, std::nullopt, ChangeSetState::discarded, 100, RunChangeStatus::discarded},
      {{D::applied, D::skipped}, std::nullopt, ChangeSetState::applied, 100, RunChangeStatus::applied},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(n);
    std::vector<Change> rows;
    for (std::size_t i = 0; i < k.decisions.size(); ++i) rows.push_back(change("f" + std::to_string(i), k.decisions[i]));
    const std::string id = "s" + std::to_string(++n);
    const ChangeSet stored = write([&](Connection& c) { return insertChangeSet(c, set(id, run, n, 100, k.decidedAt), rows, 1); });
    EXPECT_EQ(stored.state, k.state);
    EXPECT_EQ(stored.decidedAt, k.storedDecidedAt);
    EXPECT_EQ(read([&](Connection& c) { return changeSet(c, id); }), stored);
    EXPECT_EQ(read([&](Connection& c) { return storage::run(c, runId('A')); })->changeStatus, k.status);
    EXPECT_EQ(read([&](Connection& c) { return changeCount(c, id); }), static_cast<std::int64_t>(rows.size()));
  }
  // Decision time: reopened clears it, deciding again takes the new time, one more keeps it.
  write([&](Connection& c) { insertChangeSet(c, set("d", run, 99), {change("a"), change("b"), change("c")}); });
  auto decide = [&](std::vector<std::string> paths, D to, std::int64_t at) {
    return write([&](Connection& c) { return setDecisions(c, "d", paths, to, at); });
  };
  EXPECT_EQ(decide({"a", "b"}, D::applied, 1).state, ChangeSetState::partial);
  const ChangeSet done = decide({"c"}, D::skipped, 2);
  EXPECT_EQ(done.state, ChangeSetState::applied);
  EXPECT_EQ(done.decidedAt, 2);
  EXPECT_EQ(decide({"c"}, D::discarded, 3).decidedAt, 2);
  EXPECT_EQ(decide({"a", "b", "c"}, D::pending, 4).decidedAt, std::nullopt);
  EXPECT_EQ(decide({"a", "b", "c"}, D::discarded, 5).decidedAt, 5);
  EXPECT_EQ(read([&](Connection& c) { return changeSet(c, "d"); })->decidedAt, 5);
}

TEST_F(ChangeSets, ASetDecisionsThatFailsHalfwayLeavesNothing) {
  const RunID run = runId('A');
  addRun(run);
  write([&](Connection& c) { insertChangeSet(c, set("s", run, 1), {change("a"), change("b")}); });
  const NimbarError e = errorOf(
      [&] { write([&](Connection& c) { setDecisions(c, "s", {"a", "missing", "b"}, ChangeDecision::applied, 9); }); });
  EXPECT_EQ(e.code(), Code::notFound);
  EXPECT_EQ(e.message(), "The change set s has no change for the path missing.");
  EXPECT_EQ(text("SELECT group_concat(decision) FROM changes"), "pending,pending");
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { setDecisions(c, "x", {}, ChangeDecision::applied, 9); }); }).message(),
            "The change set x does not exist.");
  // A set whose run row is gone cannot set the run's status.
  const NimbarError orphan = errorOf([&] {
    write([&](Connection& c) { insertChangeSet(c, set("o", runId('Z'), 1), {}); });
  });
  EXPECT_EQ(orphan.code(), Code::notFound);
}

TEST_F(ChangeSets, LiveRefreshCapsFirstSeenInNfcOrderAndAppendsItsEvent) {
  const RunID run = runId('A');
  addRun(run, RunState::running);
  // 5001 paths: 4998 "a" paths, a composed "dé", a decomposed "é" (e and a combining acute) and
  // "f". By NFC the decomposed "é" sorts after "f" and is the one left out; by bytes "f" would be.
  std::vector<Change> rows;
  for (int i = 0; i < 4998; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "a%04d", i);
    rows.push_back(change(name));
  }
  const std::string composed = "d\xc3\xa9";
  const std::string decomposed = "e\xcc\x81";
  rows.push_back(change("f"));
  rows.push_back(change(decomposed));
  rows.push_back(change(composed));
  const auto first = write([&](Connection& c) { return replaceLiveChangeSet(c, run, "live-1", rows, 3, 1000); });
  ASSERT_TRUE(first.has_value());
  const auto& seen = *first->stats->firstSeen;
  EXPECT_EQ(seen.size(), ChangeSetStats::maxFirstSeen);
  EXPECT_TRUE(seen.contains(composed));
  EXPECT_TRUE(seen.contains("f"));
  EXPECT_FALSE(seen.contains(decomposed));
  EXPECT_EQ(seen.at("a0000"), (ChangeFirstSeen{1000, 3}));
  EXPECT_EQ(first->stats->modified, 5001);

  const Event event = read([&](Connection& c) { return c.query("SELECT * FROM events").one(readEvent); }).value();
  EXPECT_EQ(event.id, 1);
  EXPECT_EQ(event.ts, 1000);
  EXPECT_EQ(event.kind, EventKind::checkpoint);
  EXPECT_EQ(event.source, EventSource::hostShare);
  EXPECT_EQ(event.summary, "Live changes: 5001 files");
  EXPECT_EQ(text("SELECT attrs FROM events"), R"({"changeSet":"live-1","files":"5001","live":"true","turn":"3"})");

  // A second refresh: kept paths keep time and turn, a dropped path loses its entry, the set may
  // reuse the id, and with no turn the attribute is left out.
  std::vector<Change> again = {change("a0001"), change("fresh")};
  const auto second = write([&](Connection& c) { return replaceLiveChangeSet(c, run, "live-1", again, std::nullopt, 2000); });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second->stats->firstSeen,
            (std::map<std::string, ChangeFirstSeen>{{"a0001", {1000, 3}}, {"fresh", {2000, std::nullopt}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM changes"), 2);
  EXPECT_EQ(text("SELECT attrs FROM events WHERE id = 2"), R"({"changeSet":"live-1","files":"2","live":"true"})");
  EXPECT_EQ(text("SELECT summary FROM events WHERE id = 2"), "Live changes: 2 files");

  // Not running, missing, or with a checkpoint set: nothing is written.
  addRun(runId('B'), RunState::paused);
  EXPECT_EQ(write([&](Connection& c) { return replaceLiveChangeSet(c, runId('B'), "l", again, 1, 1); }), std::nullopt);
  EXPECT_EQ(write([&](Connection& c) { return replaceLiveChangeSet(c, runId('Z'), "l", again, 1, 1); }), std::nullopt);
  write([&](Connection& c) { insertChangeSet(c, set("cp", run, 1), {}); });
  EXPECT_EQ(write([&](Connection& c) { return replaceLiveChangeSet(c, run, "l", again, 1, 3000); }), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE checkpointN = 0"), 1);
}

TEST_F(ChangeSets, StaleSweepCarryAndUndo) {
  const RunID running = runId('A');
  const RunID ended = runId('B');
  addRun(running, RunState::running);
  addRun(ended, RunState::running);
  write([&](Connection& c) {
    replaceLiveChangeSet(c, running, "live-a", {change("x"), change("y")}, 1, 10);
    replaceLiveChangeSet(c, ended, "live-b", {change("x")}, 1, 10);
  });
  write([&](Connection& c) {
    c.execute("INSERT INTO changesets (id, runId, checkpointN, state, incomplete, createdAt) VALUES ('bad', 'nope', 0, 'pending', 0, 1)");
  });
  EXPECT_EQ(write([&](Connection& c) { return removeStaleLiveChangeSets(c, {running}); }), 2);
  EXPECT_EQ(text("SELECT group_concat(id) FROM changesets"), "live-a");

  // Carry: only shared paths move; the live sets go.
  write([&](Connection& c) { insertChangeSet(c, set("cp", running, 1), {change("y"), change("z")}); });
  write([&](Connection& c) { carryLiveFirstSeen(c, running, "cp"); });
  const ChangeSet cp = *read([&](Connection& c) { return changeSet(c, "cp"); });
  EXPECT_EQ(cp.stats->firstSeen, (std::map<std::string, ChangeFirstSeen>{{"y", {10, 1}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE checkpointN = 0"), 0);

  // Applies: undo twice fails the second time; the latest apply moves back.
  auto makeApply = [&](std::string id, std::int64_t ts) {
    Apply a;
    a.id = std::move(id);
    a.runId = running;
    a.changesetId = "cp";
    a.ts = ts;
    return a;
  };
  write([&](Connection& c) {
    insertApply(c, makeApply("a1", 5));
    insertApply(c, makeApply("a2", 6));
  });
  EXPECT_EQ(text("SELECT files FROM applies WHERE id = 'a1'"), "[]");
  EXPECT_EQ(read([&](Connection& c) { return latestApply(c, running); })->id, "a2");
  write([&](Connection& c) { setApplyUndone(c, "a2", 7); });
  const NimbarError twice = errorOf([&] { write([&](Connection& c) { setApplyUndone(c, "a2", 8); }); });
  EXPECT_EQ(twice.code(), Code::invalidState);
  EXPECT_EQ(twice.message(), "The apply a2 is already undone.");
  EXPECT_EQ(read([&](Connection& c) { return latestApply(c, running); })->id, "a1");
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { setApplyUndone(c, "zz", 8); }); }).message(),
            "The apply zz does not exist.");

  // Checkpoints.
  write([&](Connection& c) { insertCheckpoint(c, Checkpoint{running, 1, 5, CheckpointTrigger::turn, false, "p"}); });
  write([&](Connection& c) { markCheckpointComplete(c, running, 1); });
  EXPECT_TRUE(read([&](Connection& c) { return checkpoint(c, running, 1); })->complete);
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { markCheckpointComplete(c, running, 2); }); }).message(),
            "The checkpoint 2 of run " + running.rawValue() + " does not exist.");
}

}  // namespace
}  // namespace nimbar::storage
