#include "kit/foundation/nimbar_log.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/log/capturing_sink.h"

namespace nimbar {
namespace {

using log::Level;

TEST(NimbarLog, CallNameIsTheTextBeforeTheFirstParenthesis) {
  struct Case {
    std::string_view full, shortName;
  };
  const Case cases[] = {
      {"hello(clientVersion:reply:)", "hello"},
      {"hello()", "hello"},
      {"listRuns(filter:reply:)", "listRuns"},
      {"listRuns(_:)", "listRuns"},
      {"readBuildLog(buildId:offset:reply:)", "readBuildLog"},
      {"imageList()", "imageList"},
      {"listImages(reply:)", "listImages"},
      {"stopRun", "stopRun"},
      {"", ""},
      {"(x)", ""},
      {"a(b(c))", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(NimbarLog::callName(c.full), c.shortName) << c.full;
}

TEST(NimbarLog, ReadSetIsExactAndCaseSensitive) {
  EXPECT_EQ(std::set<std::string_view>(NimbarLog::readCalls.begin(), NimbarLog::readCalls.end()).size(), 38u);
  struct Case {
    std::string_view call;
    bool read;
  };
  const Case cases[] = {{"listRuns", true},    {"ListRuns", false}, {"stopRun", false},  {"runProgress", true},
                        {"listImages", true},  {"imageList", true}, {"listRun", false},  {"", false},
                        {"listRuns ", false}};
  for (const auto& c : cases) EXPECT_EQ(NimbarLog::isRead(c.call), c.read) << c.call;
}

TEST(NimbarLog, MillisecondsAreTruncatedTowardZero) {
  using std::chrono::microseconds;
  const ContinuousClock::time_point start(std::chrono::seconds(100));
  struct Case {
    std::int64_t elapsedMicros, ms;
  };
  const Case cases[] = {{400, 0}, {2900, 2}, {1999, 1}, {3000, 3}, {0, 0}, {-2900, -2}, {61'000'500, 61'000}};
  for (const auto& c : cases)
    EXPECT_EQ(NimbarLog::millisecondsBetween(start, start + microseconds(c.elapsedMicros)), c.ms) << c.elapsedMicros;
  EXPECT_EQ(NimbarLog::millisecondsBetween(ContinuousClock::time_point::min(), ContinuousClock::time_point::max()),
            INT64_MAX / 1'000'000);

  const auto now = ContinuousClock::now();
  EXPECT_GE(NimbarLog::milliseconds(now), 0);
  EXPECT_LT(NimbarLog::milliseconds(now), 60'000);
}

TEST(NimbarLog, OutcomeLineAndLevel) {
  const auto api = NimbarLog::logger("api");
  EXPECT_EQ(api.subsystem(), "com.ulmora.nimbar");
  EXPECT_EQ(api.category(), "api");

  struct Case {
    std::string_view side, call;
    std::int64_t ms;
    std::optional<NimbarError> error;
    Level level;
    std::string line;
  };
  const NimbarError stopFailed(NimbarError::Code::invalidState, "The run is not running.");
  const Case cases[] = {
      {"daemon", "listRuns", 3, std::nullopt, Level::debug, "daemon listRuns ok 3 ms"},
      {"app", "stopRun", 41, std::nullopt, Level::defaultLevel, "app stopRun ok 41 ms"},
      {"app", "stopRun", 41, stopFailed, Level::error, "app stopRun refused invalidState 41 ms: The run is not running."},
      {"daemon", "listRuns", 0, NimbarError(NimbarError::Code::notFound, "No such run."), Level::error,
       "daemon listRuns refused notFound 0 ms: No such run."},
      {"app", "getRun", 7, NimbarError(NimbarError::Code::internal, ""), Level::error,
       "app getRun refused internal 7 ms: "},
      {"app", "ListRuns", -1, std::nullopt, Level::defaultLevel, "app ListRuns ok -1 ms"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture(Level::debug);
    NimbarLog::outcome(api, c.side, c.call, c.ms, c.error);
    const std::vector<log::Record> want{{c.level, "com.ulmora.nimbar", "api", c.line, {}}};
    EXPECT_EQ(capture.records(), want) << c.line;
  }
}

TEST(NimbarLog, WithDebugOffReadsLeaveNoLine) {
  log::ScopedCapture capture(Level::defaultLevel);
  const auto client = NimbarLog::logger("client");
  NimbarLog::outcome(client, "app", "listRuns", 1, std::nullopt);
  NimbarLog::outcome(client, "app", "stopRun", 2, std::nullopt);
  NimbarLog::outcome(client, "app", "listRuns", 3, NimbarError(NimbarError::Code::internal, "lost"));
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"app stopRun ok 2 ms", "app listRuns refused internal 3 ms: lost"}));
}

}  // namespace
}  // namespace nimbar
