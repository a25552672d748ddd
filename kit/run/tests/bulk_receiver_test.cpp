#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/foundation/nimbar_error.h"
#include "kit/run/bulk_receiver.h"

namespace nimbar {
namespace {

using File = BulkFrame::File;
using End = BulkFrame::End;

BulkFrame data(std::size_t n) { return BulkFrame::Data{Bytes(n, std::byte{'x'})}; }
const BulkFrame kAbort = BulkFrame::Abort{};

std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const NimbarError& e) {
    return e.message();
  }
  return "ok";
}

std::string bulk(std::string_view detail) { return "Refused a vsock message (bulk): " + std::string(detail) + "."; }

// Feeds frames to a receiver with the persist entry ~/a; gives the outcome of the last frame
// and of finish().
std::pair<std::string, std::string> feed(const std::vector<BulkFrame>& frames, std::vector<std::string> persist = {"~/a"}) {
  BulkReceiver r(persist);
  std::string last = "ok";
  for (const auto& f : frames) last = outcome([&] { r.take(f); });
  return {last, outcome([&] { r.finish(); })};
}

TEST(BulkReceiver, StateTable) {
  const std::string noEnd = bulk("the stream ended before its end frame");
  struct Case {
    const char* name;
    std::vector<BulkFrame> frames;
    std::string lastTake;
    std::string finish;
  };
  const std::vector<Case> cases = {
      {"nothing received", {}, "ok", noEnd},
      {"open: empty file stays open", {File{"a", 0644, 0}}, "ok", noEnd},
      {"open to done", {File{"a", 0644, 0}, End{1, 0, 2}}, "ok", "ok"},
      {"filling", {File{"a/x", 0644, 5}, data(4)}, "ok", noEnd},
      {"filling to open", {File{"a/x", 0644, 5}, data(4), data(1), End{1, 5, 0}}, "ok", "ok"},
      {"zero-size record closes at once", {File{"a", 0644, 0}, data(1)}, bulk("a data frame outside a record"), bulk("a data frame outside a record")},
      {"abort mid record", {File{"a/x", 0644, 5}, data(1), kAbort}, "ok", bulk("the sender gave up the transfer")},
      {"frame after abort", {kAbort, File{"a", 0, 0}}, bulk("a frame after the end of the stream"), bulk("a frame after the end of the stream")},
      {"frame after end", {End{0, 0, 0}, kAbort}, bulk("a frame after the end of the stream"), bulk("a frame after the end of the stream")},
      {"file while filling", {File{"a/x", 0644, 2}, File{"a/y", 0644, 0}},
       bulk("a file frame before the data of \"a/x\" was complete"), bulk("a file frame before the data of \"a/x\" was complete")},
      {"end while filling", {File{"a/x", 0644, 2}, End{1, 2, 0}}, bulk("the end frame before the data of \"a/x\" was complete"),
       bulk("the end frame before the data of \"a/x\" was complete")},
      {"too much data", {File{"a/x", 0644, 2}, data(3)}, bulk("more data than the size of \"a/x\""),
       bulk("more data than the size of \"a/x\"")},
      {"outside persist", {File{"b", 0644, 0}}, bulk("a record that is not below a persist entry"),
       bulk("a record that is not below a persist entry")},
      {"repeated path", {File{"a/x", 0644, 0}, File{"a/x", 0644, 0}}, bulk("a path that was sent before"),
       bulk("a path that was sent before")},
      {"record below a file", {File{"a", 0644, 0}, File{"a/b", 0644, 0}}, bulk("a record below a file that was sent before"),
       bulk("a record below a file that was sent before")},
      {"file above a record", {File{"a/b", 0644, 0}, File{"a", 0644, 0}, End{2, 0, 0}},
       bulk("the file \"a\" is also the folder of another record"), bulk("the file \"a\" is also the folder of another record")},
      {"totals differ", {File{"a", 0644, 10}, data(10), End{2, 10, 0}},
       bulk("the end frame names 2 files and 10 bytes; 1 and 10 came"), bulk("the end frame names 2 files and 10 bytes; 1 and 10 came")},
      {"refusal is kept", {File{"b", 0644, 0}, File{"a", 0644, 0}}, bulk("a record that is not below a persist entry"),
       bulk("a record that is not below a persist entry")},
      {"frame validation passes through", {BulkFrame::Data{{}}},
       "Refused a vsock message (bulk, data): 0 bytes, not 1 to 262144.", "Refused a vsock message (bulk, data): 0 bytes, not 1 to 262144."},
  };
  for (const auto& c : cases) {
    const auto [last, fin] = feed(c.frames);
    EXPECT_EQ(last, c.lastTake) << c.name;
    EXPECT_EQ(fin, c.finish) << c.name;
  }
}

TEST(BulkReceiver, AbortThenFrameReplacesFinishRefusal) {
  BulkReceiver r(std::vector<std::string>{"~/a"});
  r.take(File{"a/x", 0644, 3});
  r.take(kAbort);
  EXPECT_TRUE(r.aborted());
  EXPECT_EQ(outcome([&] { r.finish(); }), bulk("the sender gave up the transfer"));
  EXPECT_EQ(outcome([&] { r.take(kAbort); }), bulk("a frame after the end of the stream"));
  EXPECT_EQ(outcome([&] { r.finish(); }), bulk("a frame after the end of the stream"));
}

TEST(BulkReceiver, PersistEntriesBoundThePaths) {
  EXPECT_EQ(feed({File{".tool", 0644, 0}, File{".tool2", 0644, 0}}, {"~/.tool"}).first,
            bulk("a record that is not below a persist entry"));
  EXPECT_EQ(feed({File{".tool/cache/x", 0644, 0}, File{".toolbox/x", 0644, 0}}, {"~/.tool"}).first,
            bulk("a record that is not below a persist entry"));
  EXPECT_EQ(feed({File{".tool/cache/x", 0644, 0}}, {"~/.tool"}).first, "ok");
  // Unusable entries are ignored.
  EXPECT_EQ(feed({File{"etc", 0644, 0}}, {"/etc", "~/a/../b", "~/"}).first, bulk("a record that is not below a persist entry"));
  EXPECT_EQ(feed({File{"b/c", 0644, 0}}, {"/etc", "~/b"}).first, "ok");
}

TEST(BulkReceiver, CountAndTotalLimits) {
  std::vector<std::string> persist = {"~/a"};
  BulkReceiver r(persist);
  for (int i = 0; i < 20000; ++i) r.take(File{"a/" + std::to_string(i), 0644, 0});
  EXPECT_EQ(outcome([&] { r.take(File{"a/more", 0644, 0}); }), bulk("more than 20000 files"));

  const BulkFrame chunk = data(262144);
  BulkReceiver sizes(persist);
  for (int i = 0; i < 4; ++i) {
    sizes.take(File{"a/" + std::to_string(i), 0644, 67108864});
    for (int k = 0; k < 256; ++k) sizes.take(chunk);
  }
  EXPECT_EQ(outcome([&] { sizes.take(File{"a/x", 0644, 1}); }), bulk("more than 268435456 bytes together"));

  BulkReceiver exact(persist);
  exact.take(File{"a/x", 0644, 67108864});
  EXPECT_EQ(exact.current(), (BulkReceiver::Record{"a/x", 0644, 67108864}));
  for (int k = 0; k < 256; ++k) exact.take(chunk);
  EXPECT_FALSE(exact.current());
  exact.take(End{1, 67108864, 7});
  exact.finish();
  EXPECT_EQ(exact.result(), (BulkResult{1, 67108864, 7}));
}

TEST(BulkPathOrder, SortsSlashFirstAndFindsFilesAboveRecords) {
  std::vector<std::string> paths = {"ab", "a-c", "a/b/c", "a", "a/b"};
  std::sort(paths.begin(), paths.end(), BulkPathOrder::precedes);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/b/c", "a-c", "ab"}));
  EXPECT_EQ(BulkPathOrder::fileAboveRecord({"a-c", "a/b", "a"}), "a");
  EXPECT_EQ(BulkPathOrder::fileAboveRecord({"a", "ab", "a-c"}), std::nullopt);
  EXPECT_TRUE(BulkPathOrder::isBelow("a/b", "a"));
  EXPECT_FALSE(BulkPathOrder::isBelow("a", "a"));
  EXPECT_FALSE(BulkPathOrder::isBelow("ab", "a"));
}

}  // namespace
}  // namespace nimbar
