// The record pacer on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/gatewaywire/record_pacer.h"

namespace nimbar {
namespace {

using std::chrono::nanoseconds;

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
  RecordPacer::Clock clock() const {
    return [now = now] { return nanoseconds(now->load()); };
  }
  void advance(nanoseconds d) const { *now += d.count(); }
};

TEST(RecordPacer, BurstsThenDebtAtTheRate) {
  FakeClock time;
  RecordPacer pacer({}, time.clock());
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(pacer.reserve(0), nanoseconds(0)) << i;
  EXPECT_EQ(pacer.reserve(0), nanoseconds(500'000));  // one frame's debt at 2000 a second

  RecordPacer bytes({}, time.clock());
  EXPECT_EQ(bytes.reserve(4'194'305), nanoseconds(59));  // one byte at 16 MiB a second, cut toward zero

  RecordPacer empty({}, time.clock());
  EXPECT_EQ(empty.reserve(4'194'304), nanoseconds(0));
  const auto wait = empty.reserve(1'048'580);
  EXPECT_NEAR(static_cast<double>(wait.count()), 62.5e6, 1e4);
}

TEST(RecordPacer, RefillStopsAtTheBurst) {
  FakeClock time;
  RecordPacer pacer({}, time.clock());
  for (int i = 0; i < 4000; ++i) pacer.reserve(0);
  time.advance(std::chrono::seconds(10));
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(pacer.reserve(0), nanoseconds(0)) << i;
  EXPECT_GT(pacer.reserve(0), nanoseconds(0));  // 4000 tokens, not 24000
}

TEST(RecordPacer, LaterCallersWaitForTheWholeDebt) {
  FakeClock time;
  RecordPacer pacer({1000, 1, 1e12, 1e12}, time.clock());
  EXPECT_EQ(pacer.reserve(10), nanoseconds(0));
  EXPECT_EQ(pacer.reserve(10), nanoseconds(1'000'000));
  EXPECT_EQ(pacer.reserve(10), nanoseconds(2'000'000));
  time.advance(std::chrono::milliseconds(2));
  EXPECT_EQ(pacer.reserve(10), nanoseconds(1'000'000));
}

TEST(RecordPacer, ThreeReadersShareTheBuckets) {
  FakeClock time;
  RecordPacer pacer({1000, 300, 1e12, 1e12}, time.clock());
  std::atomic<int> zeroWaits = 0;
  std::atomic<std::int64_t> longest = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto w = pacer.reserve(100).count();
        if (w == 0) ++zeroWaits;
        std::int64_t seen = longest.load();
        while (w > seen && !longest.compare_exchange_weak(seen, w)) {
        }
      }
    });
  for (auto& r : readers) r.join();
  // 600 frames against a burst of 300 with no time passing: exactly 300 go at once, and the last
  // one waits for the whole debt of 300 frames.
  EXPECT_EQ(zeroWaits.load(), 300);
  EXPECT_EQ(longest.load(), 300'000'000);
}

}  // namespace
}  // namespace nimbar
