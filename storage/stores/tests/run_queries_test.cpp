#include "storage/stores/run_queries.h"

#include <gtest/gtest.h>

#include "storage/stores/tests/store_fixture.h"

namespace nimbar::storage {
namespace {

using namespace testing;
using Runs = StoreTest;

TEST_F(Runs, StateMovesFollowRunStateAndKeepAbsentTimes) {
  const RunID id = runId('A');
  addRun(id, RunState::queued);
  write([&](Connection& c) { updateRunState(c, id, RunState::starting, 10, std::nullopt); });
  write([&](Connection& c) { updateRunState(c, id, RunState::running, std::nullopt, std::nullopt); });
  write([&](Connection& c) { updateRunState(c, id, RunState::failed, std::nullopt, 99); });
  const nimbar::Run r = *read([&](Connection& c) { return run(c, id); });
  EXPECT_EQ(r.state, RunState::failed);
  EXPECT_EQ(r.startedAt, 10);
  EXPECT_EQ(r.endedAt, 99);

  const RunID live = runId('B');
  addRun(live, RunState::running);
  const NimbarError same = errorOf([&] { write([&](Connection& c) { updateRunState(c, live, RunState::running, 1, 2); }); });
  EXPECT_EQ(same.code(), Code::invalidState);
  EXPECT_EQ(same.message(), "The run " + live.rawValue() + " cannot move from running to running.");
  EXPECT_EQ(errorOf([&] { write([&](Connection& c) { updateRunState(c, id, RunState::running, 1, 2); }); }).message(),
            "The run " + id.rawValue() + " cannot move from failed to running.");
  EXPECT_EQ(read([&](Connection& c) { return run(c, live); })->startedAt, std::nullopt);

  const RunID absent = runId('Z');
  const NimbarError missing = errorOf([&] { write([&](Connection& c) { updateRunState(c, absent, RunState::running, 1, 2); }); });
  EXPECT_EQ(missing.code(), Code::notFound);
  EXPECT_EQ(missing.message(), "The run " + absent.rawValue() + " does not exist.");
}

TEST_F(Runs, ColumnUpdatesReportAMissingRun) {
  const RunID absent = runId('Z');
  const std::string message = "The run " + absent.rawValue() + " does not exist.";
  const std::vector<std::function<void(Connection&)>> updates = {
      [&](Connection& c) { setRunVM(c, absent, VMID("vm-001")); },
      [&](Connection& c) { setRunExit(c, absent, 1, 2); },
      [&](Connection& c) { setRunImage(c, absent, *AnyImageID::fromRawValue("img_01HZX000000000000000000JJJ"), 1, "d"); },
      [&](Connection& c) { setRunLabel(c, absent, std::nullopt, std::nullopt); },
      [&](Connection& c) { setRunLabel(c, absent, std::optional<std::string>("t"), true); },
      [&](Connection& c) { setRunAgentSession(c, absent, "123e4567-e89b-12d3-a456-426614174000"); },
      [&](Connection& c) { setRunDiskUse(c, absent, RunDiskUse{1, 2}, 3); },
      [&](Connection& c) { setRunDiskUse(c, absent, RunDiskUse{1, 2}, 3, RunDiskStamp{}); },
      [&](Connection& c) { setRunCleanedAt(c, absent, 3); },
  };
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const NimbarError e = errorOf([&] { write(updates[i]); });
    EXPECT_EQ(e.code(), Code::notFound) << i;
    EXPECT_EQ(e.message(), message) << i;
  }
}

TEST_F(Runs, ImageLabelAndSessionColumns) {
  const RunID id = runId('A');
  addRun(id);
  const AnyImageID image = *AnyImageID::fromRawValue("img_01HZX000000000000000000JJJ");
  write([&](Connection& c) { setRunImage(c, id, image, 3, "sha"); });
  write([&](Connection& c) { setRunImage(c, id, image, std::nullopt, std::nullopt); });
  nimbar::Run r = *read([&](Connection& c) { return run(c, id); });
  EXPECT_EQ(r.imageId, image);
  EXPECT_EQ(r.imageVersion, std::nullopt);
  EXPECT_EQ(r.imageDigest, std::nullopt);

  write([&](Connection& c) { setRunLabel(c, id, std::optional<std::string>("Title"), true); });
  write([&](Connection& c) { setRunLabel(c, id, std::optional<std::string>(), std::nullopt); });
  r = *read([&](Connection& c) { return run(c, id); });
  EXPECT_EQ(r.title, std::nullopt);
  EXPECT_TRUE(r.pinned);
  write([&](Connection& c) { setRunLabel(c, id, std::nullopt, false); });
  write([&](Connection& c) { setRunLabel(c, id, std::nullopt, std::nullopt); });
  EXPECT_FALSE(read([&](Connection& c) { return run(c, id); })->pinned);

  const NimbarError upper =
      errorOf([&] { write([&](Connection& c) { setRunAgentSession(c, id, "123E4567-E89B-12D3-A456-426614174000"); }); });
  EXPECT_EQ(upper.code(), Code::invalidState);
  EXPECT_EQ(upper.message(), "The agent session id is not valid.");
  write([&](Connection& c) { setRunAgentSession(c, id, "123e4567-e89b-12d3-a456-426614174000"); });
  EXPECT_EQ(read([&](Connection& c) { return run(c, id); })->agentSessionId, "123e4567-e89b-12d3-a456-426614174000");
}

TEST_F(Runs, DiskStampIsACompareAndSet) {
  const RunID id = runId('A');
  addRun(id);
  const RunDiskStamp fresh{};
  EXPECT_TRUE(write([&](Connection& c) { return setRunDiskUse(c, id, RunDiskUse{10, 20}, 5, fresh); }));
  // A second measure that began from the same stamp finds diskMeasuredAt changed.
  EXPECT_FALSE(write([&](Connection& c) { return setRunDiskUse(c, id, RunDiskUse{1, 2}, 6, fresh); }));
  EXPECT_TRUE(write([&](Connection& c) { return setRunDiskUse(c, id, RunDiskUse{1, 2}, 6, RunDiskStamp{std::nullopt, 5}); }));
  write([&](Connection& c) { setRunCleanedAt(c, id, 7); });
  EXPECT_FALSE(write([&](Connection& c) { return setRunDiskUse(c, id, RunDiskUse{3, 4}, 8, RunDiskStamp{std::nullopt, 6}); }));
  const nimbar::Run r = *read([&](Connection& c) { return run(c, id); });
  EXPECT_EQ(r.diskBytes, 1);
  EXPECT_EQ(r.diskApparentBytes, 2);
  EXPECT_EQ(r.diskMeasuredAt, 6);
  EXPECT_TRUE(write([&](Connection& c) { return setRunDiskUse(c, id, RunDiskUse{3, 4}, 8, RunDiskStamp{7, 6}); }));
}

TEST_F(Runs, PagingActiveRunsAndNewerRuns) {
  const nimbar::Run a = addRun(runId('A'), RunState::completed);
  addRun(runId('B'), RunState::running);
  addRun(runId('C'), RunState::paused, "p1", "codex");
  addRun(runId('D'), RunState::queued, "p2");
  addRun(runId('E'), RunState::interrupted);

  auto ids = [](const std::vector<nimbar::Run>& rs) {
    std::string out;
    for (const nimbar::Run& r : rs) out += r.id.rawValue().back();
    return out;
  };
  EXPECT_EQ(ids(read([&](Connection& c) { return runs(c, 2); })), "ED");
  EXPECT_EQ(ids(read([&](Connection& c) { return runs(c, 2, runId('D')); })), "CB");
  EXPECT_EQ(ids(read([&](Connection& c) { return runs(c, 10, runId('A')); })), "");
  EXPECT_EQ(ids(read([&](Connection& c) { return runs(c, 0); })), "");
  // SQLite would read every row for a negative limit.
  EXPECT_EQ(ids(read([&](Connection& c) { return runs(c, -1); })), "");
  EXPECT_EQ(ids(read([&](Connection& c) { return activeRuns(c); })), "BCD");
  EXPECT_EQ(ids(read([&](Connection& c) { return runsLeftActive(c); })), "BCD");

  EXPECT_TRUE(read([&](Connection& c) { return hasNewerRun(c, a); }));
  const nimbar::Run e = *read([&](Connection& c) { return run(c, runId('E')); });
  EXPECT_FALSE(read([&](Connection& c) { return hasNewerRun(c, e); }));
  addRun(runId('F'), RunState::failed, "p1", "codex");
  EXPECT_FALSE(read([&](Connection& c) { return hasNewerRun(c, e); }));
  addRun(runId('G'), RunState::failed);
  EXPECT_TRUE(read([&](Connection& c) { return hasNewerRun(c, e); }));
}

}  // namespace
}  // namespace nimbar::storage
