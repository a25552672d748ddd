#include "daemon/nimbard/foreground/build_log_tail.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "daemon/nimbard/foreground/following.h"
#include "daemon/nimbard/images/build_requests.h"
#include "kit/foundation/testing.h"
#include "storage/folder/testing.h"

namespace nimbar::daemon {
namespace {

using storage::testing::TempFolder;

template <class T>
T await(asio::awaitable<T> work) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return result.get();
}

const std::string kOld = "build_01AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kNew = "build_01BBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kNewer = "build_01CCCCCCCCCCCCCCCCCCCCCCCC";

class Tail : public ::testing::Test {
 protected:
  Tail() : folder_(storage::DataFolder::open(temp_.path(), (temp_ / "data").string(), std::nullopt)) {}

  std::shared_ptr<BuildLogTail> start() {
    return await(BuildLogTail::start(
        [this]() -> asio::awaitable<std::vector<std::string>> {
          if (listFails_) throw NimbarError(NimbarError::Code::internal, "database is locked");
          co_return builds_;
        },
        [this](const std::string& hash) -> std::string {
          const auto found = blobs_.find(hash);
          if (found == blobs_.end()) throw NimbarError(NimbarError::Code::notFound, "missing");
          return found->second;
        },
        folder_, DaemonOutput([this](std::string_view b) { out_ += b; }, [this](std::string_view b) { err_ += b; })));
  }
  void append(const std::string& build, std::string_view bytes) {
    const auto dir = folder_.buildingImages() / build;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "build.log", std::ios::app | std::ios::binary) << bytes;
  }
  void truncate(const std::string& build, std::string_view bytes) {
    std::ofstream(folder_.buildingImages() / build / "build.log", std::ios::trunc | std::ios::binary) << bytes;
  }
  static BuildReport report(std::string id, std::optional<std::string> blob) {
    return BuildReport{std::move(id), BuildReport::Outcome::built, {}, {}, {}, std::move(blob)};
  }

  TempFolder temp_;
  storage::DataFolder folder_;
  std::vector<std::string> builds_{kOld};
  std::map<std::string, std::string> blobs_;
  bool listFails_ = false;
  std::string out_, err_;
};

TEST_F(Tail, PrintsWholeNewLinesOfTheNewestNewBuild) {
  auto tail = start();
  append(kOld, "old line\n");
  await(tail->poll());
  EXPECT_EQ(out_, "");  // a build that existed at the start is never followed

  builds_.push_back(kNew);
  await(tail->poll());  // no log file yet
  append(kNew, "one\ntw");
  await(tail->poll());
  EXPECT_EQ(out_, "one\n");  // the partial last line waits
  append(kNew, "o\n");
  await(tail->poll());
  await(tail->poll());
  EXPECT_EQ(out_, "one\ntwo\n");

  truncate(kNew, "x\n");  // shrank below what was printed: nothing until it grows past it
  await(tail->poll());
  EXPECT_EQ(out_, "one\ntwo\n");
  append(kNew, "abcdefgh\n");
  await(tail->poll());
  EXPECT_EQ(out_, "one\ntwo\ngh\n");

  listFails_ = true;  // a failed read is passed over
  await(tail->poll());
  listFails_ = false;

  // A second new build: the greater id is followed from its first byte.
  builds_.push_back(kNewer);
  append(kNewer, "newer\n");
  await(tail->poll());
  EXPECT_EQ(out_, "one\ntwo\ngh\nnewer\n");
  EXPECT_EQ(err_, "");
}

TEST_F(Tail, FinishPrintsTheRestOfTheStoredLog) {
  auto tail = start();
  builds_.push_back(kNew);
  append(kNew, "one\ntwo");
  await(tail->poll());
  blobs_["h1"] = "one\ntwo";
  tail->finish(report(kNew, "h1"));
  EXPECT_EQ(out_, "one\ntwo");  // the last line without a line feed comes from the stored log
  tail->finish(report(kNew, "h1"));
  EXPECT_EQ(out_, "one\ntwo");  // nothing past what was printed: nothing, and no note
  EXPECT_EQ(err_, "");

  // Another build's report prints that build's stored log whole; one without a log a note.
  blobs_["h0"] = "old\n";
  tail->finish(report(kOld, "h0"));
  EXPECT_EQ(out_, "one\ntwoold\n");
  tail->finish(report(kNewer, std::nullopt));
  tail->finish(report(kNewer, "unknown"));
  EXPECT_EQ(err_, "note: the log of build " + kNewer + " was not stored.\nnote: the log of build " + kNewer +
                      " was not stored.\n");
}

TEST_F(Tail, StartFailsWhenTheBuildsCannotBeRead) {
  listFails_ = true;
  const auto e = testing::errorOf([&] { start(); });
  EXPECT_EQ(e.code(), NimbarError::Code::internal);
  EXPECT_EQ(e.message(), "nimbard could not read the builds: database is locked");
}

TEST_F(Tail, FollowingPollsWhileTheBuildRunsThenFinishes) {
  // The build writes two lines, each picked up by a poll, then ends with a stored log that
  // adds a last line without a line feed.
  blobs_["h"] = "first\nsecond\nlast";
  auto work = [this]() -> asio::awaitable<BaseBuildOutcome> {
    builds_.push_back(kNew);
    append(kNew, "first\n");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto waitFor = [&](std::string_view printed) -> asio::awaitable<void> {
      for (int i = 0; i < 100 && out_ != printed; ++i) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    co_await waitFor("first\n");
    append(kNew, "second\n");
    co_await waitFor("first\nsecond\n");
    co_return BaseBuildOutcome{report(kNew, "h"), false, 1, {}, false, false, {}};
  };
  const auto outcome = await(following<BaseBuildOutcome>(
      [this]() -> asio::awaitable<std::vector<std::string>> { co_return builds_; },
      [this](const std::string& h) { return blobs_.at(h); }, folder_,
      DaemonOutput([this](std::string_view b) { out_ += b; }, [this](std::string_view b) { err_ += b; }), work,
      [](const BaseBuildOutcome& o) { return std::optional<BuildReport>(o.report); }));
  EXPECT_EQ(outcome.report.buildId, kNew);
  EXPECT_EQ(out_, "first\nsecond\nlast");

  // No report (the project used the base image): no finish, no note. A failing build passes
  // its error on.
  out_.clear();
  const auto none = await(following<int>(
      [this]() -> asio::awaitable<std::vector<std::string>> { co_return builds_; },
      [](const std::string&) -> std::string { throw std::runtime_error("x"); }, folder_,
      DaemonOutput([this](std::string_view b) { out_ += b; }, [this](std::string_view b) { err_ += b; }),
      []() -> asio::awaitable<int> { co_return 7; }, [](const int&) { return std::optional<BuildReport>(); }));
  EXPECT_EQ(none, 7);
  EXPECT_EQ(err_, "");
  const auto e = testing::errorOf([&] {
    await(following<int>(
        [this]() -> asio::awaitable<std::vector<std::string>> { co_return builds_; },
        [](const std::string&) -> std::string { return ""; }, folder_, DaemonOutput({}, {}),
        []() -> asio::awaitable<int> {
          throw NimbarError(NimbarError::Code::capacity, "No memory.");
          co_return 0;
        },
        [](const int&) { return std::optional<BuildReport>(); }));
  });
  EXPECT_EQ(e.message(), "No memory.");
}

}  // namespace
}  // namespace nimbar::daemon
