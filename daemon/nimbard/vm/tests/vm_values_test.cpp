#include "daemon/nimbard/vm/vm_values.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "kit/log/capturing_sink.h"

namespace nimbar::daemon {
namespace {

TEST(VMValues, StartRequestDefaultsLeaveRosettaKeepAndOptionalsOff) {
  VMStartRequest request;
  EXPECT_FALSE(request.rosetta);
  EXPECT_FALSE(request.keepVM);
  EXPECT_FALSE(request.buildId || request.diskSize || request.seedDisk || request.runId || request.profile);
  EXPECT_EQ(request.share, nullptr);
  VMSinks sinks;
  sinks.console(ConsoleLine{});  // the default does nothing, and is callable
  EXPECT_FALSE(sinks.waitingForMemory);
}

TEST(VMValues, FaultNoteKeepsTheFirstMessageUnderRacingSetters) {
  VMFaultNote note;
  EXPECT_EQ(note.message(), std::nullopt);
  EXPECT_TRUE(note.set("The guest stopped answering."));
  EXPECT_FALSE(note.set("Later."));
  EXPECT_EQ(note.message(), "The guest stopped answering.");

  VMFaultNote shared;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { winners += shared.set("fault " + std::to_string(i)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(shared.message().has_value());
}

TEST(VMValues, StopReasonsCompareByCaseAndTextAndFollowTheDriver) {
  EXPECT_EQ(VMStopReason::error("a"), VMStopReason::error("a"));
  EXPECT_NE(VMStopReason::error("a"), VMStopReason::error("b"));
  EXPECT_NE(VMStopReason::poweredOff(), VMStopReason::forced());
  std::unordered_set<VMStopReason> set{VMStopReason::error("a"), VMStopReason::error("a"), VMStopReason::forced()};
  EXPECT_EQ(set.size(), 2u);

  EXPECT_EQ(VMStopReason::of(VMDriverStop::guestStopped()), VMStopReason::guestStopped());
  EXPECT_EQ(VMStopReason::of(VMDriverStop::forced()), VMStopReason::forced());
  EXPECT_EQ(VMStopReason::of(VMDriverStop::error("QEMU ended with status 1.")),
            VMStopReason::error("QEMU ended with status 1."));
}

TEST(VMValues, PauseReasonsReadOnlyTheirExactTexts) {
  std::vector<std::string_view> texts;
  for (VMPauseReason r : allVMPauseReasons) {
    texts.push_back(pauseReasonText(r));
    EXPECT_EQ(pauseReasonFromText(pauseReasonText(r)), r);
  }
  EXPECT_EQ(texts, (std::vector<std::string_view>{"disk", "sleep", "checkpoint", "standby"}));
  for (std::string_view bad : {"Standby", "", "disk ", "pause"}) EXPECT_EQ(pauseReasonFromText(bad), std::nullopt) << bad;
}

TEST(VMValues, PauseSnapshotListsOnlyVMsWithReasons) {
  const VMPauseSnapshot snapshot(4, {{VMID("vm-001"), {}},
                                     {VMID("vm-002"), {VMPauseReason::standby, VMPauseReason::sleep}},
                                     {VMID("vm-003"), {VMPauseReason::disk}}});
  EXPECT_EQ(snapshot.generation, 4u);
  EXPECT_FALSE(snapshot.reasons.contains(VMID("vm-001")));
  EXPECT_EQ(snapshot.paused(), (std::set<VMID>{VMID("vm-002"), VMID("vm-003")}));
  EXPECT_EQ(snapshot.standby(), (std::set<VMID>{VMID("vm-002")}));

  const VMPauseChange change;
  EXPECT_TRUE(change.changed.empty());
  EXPECT_TRUE(change.failed.empty());
}

TEST(VMValues, TheVMLogWritesUnderItsOwnCategory) {
  log::ScopedCapture capture;
  VMLog::log().write(log::Level::defaultLevel, "vm vm-007 -> running");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "vm");
  EXPECT_EQ(records[0].message, "vm vm-007 -> running");
}

}  // namespace
}  // namespace nimbar::daemon
