#include "kit/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "kit/io/unique_fd.h"
#include "kit/log/capturing_sink.h"
#include "kit/log/journal_sink.h"
#include "kit/log/stderr_sink.h"

namespace nimbar::log {
namespace {

TEST(Logger, DropsLinesBelowTheMinimumLevel) {
  const Logger logger("com.example", "api");
  const Level all[] = {Level::debug, Level::info, Level::defaultLevel, Level::error, Level::fault};
  for (const Level minimum : all) {
    ScopedCapture capture(minimum);
    for (const Level level : all) logger.write(level, levelText(level));
    std::vector<std::string> got;
    for (const auto& r : capture.records()) got.push_back(r.message);
    std::vector<std::string> want;
    for (const Level level : all)
      if (level >= minimum) want.emplace_back(levelText(level));
    EXPECT_EQ(got, want) << levelText(minimum);
  }
}

TEST(Logger, ComposesOnlyWhenEnabled) {
  const Logger logger("com.example", "vm");
  ScopedCapture capture(Level::defaultLevel);
  int composed = 0;
  logger.log(Level::debug, [&] {
    ++composed;
    return std::string("never");
  });
  EXPECT_EQ(composed, 0);
  logger.log(Level::error, [&] {
    ++composed;
    return std::pair{std::string("disk full"), std::vector<Field>{{"path", "/tmp/x"}}};
  });
  EXPECT_EQ(composed, 1);
  const std::vector<Record> want{{Level::error, "com.example", "vm", "disk full", {{"path", "/tmp/x"}}}};
  EXPECT_EQ(capture.records(), want);
}

TEST(Logger, ScopedCaptureRestoresSinkAndLevel) {
  const Logger logger("com.example", "runs");
  ScopedCapture outer(Level::info);
  {
    ScopedCapture inner(Level::fault);
    logger.write(Level::error, "inner drops this");
    logger.write(Level::fault, "inner");
    EXPECT_EQ(inner.records().size(), 1u);
  }
  EXPECT_EQ(minimumLevel(), Level::info);
  logger.write(Level::info, "outer");
  ASSERT_EQ(outer.records().size(), 1u);
  EXPECT_EQ(outer.records()[0].message, "outer");
}

TEST(StderrLine, EscapesSoNoLineCanBeForged) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(milliseconds(1'700'000'000'123));
  struct Case {
    Record record;
    std::string line;
  };
  const Case cases[] = {
      {{Level::defaultLevel, "com.ulmora.nimbar", "api", "daemon listRuns ok 3 ms", {}},
       "2023-11-14T22:13:20.123Z default com.ulmora.nimbar/api: daemon listRuns ok 3 ms\n"},
      {{Level::error, "s", "c", "two\nlines\x01\\", {{"path", "a b"}, {"q", "say \"hi\""}, {"e", ""}, {"n", "7"}}},
       "2023-11-14T22:13:20.123Z error s/c: two\\nlines\\x01\\\\ path=\"a b\" q=\"say \\\"hi\\\"\" e=\"\" n=7\n"},
      {{Level::debug, "s", "c", "caf\xC3\xA9 \xFF", {{"k", "x\xC3"}}},
       "2023-11-14T22:13:20.123Z debug s/c: caf\xC3\xA9 \\xff k=x\\xc3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLine(c.record, at), c.line);
  // Before 1970 the stamp still counts down correctly.
  EXPECT_EQ(formatLine(cases[0].record, system_clock::time_point(milliseconds(-1))).substr(0, 25),
            "1969-12-31T23:59:59.999Z ");
}

TEST(StderrLine, SinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  StderrSink sink(writeEnd.get());
  sink.write({Level::info, "s", "c", "hello", {}});
  writeEnd.reset();
  char buf[256];
  const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(line.ends_with(" info s/c: hello\n")) << line;
}

TEST(Journal, FieldNamesAreValidAndNeverOverrideOwnFields) {
  struct Case {
    std::string_view key, name;
  };
  const Case cases[] = {
      {"runId", "RUNID"},
      {"bytes-up", "BYTES_UP"},
      {"_PID", "FIELD__PID"},           // would forge a trusted field
      {"9lives", "FIELD_9LIVES"},
      {"", "FIELD_"},
      {"message", "FIELD_MESSAGE"},
      {"Priority", "FIELD_PRIORITY"},
      {"caf\xC3\xA9", "CAF__"},
      {std::string_view("0123456789012345678901234567890123456789012345678901234567890123456789"),
       "FIELD_0123456789012345678901234567890123456789012345678901234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(journalFieldName(c.key), c.name) << c.key;

  const Record r{Level::error, "com.ulmora.nimbar", "client", "app stopRun refused", {{"run", "run_1"}}};
  EXPECT_EQ(journalFields(r, "nimbard"),
            (std::vector<std::string>{"MESSAGE=app stopRun refused", "PRIORITY=3", "SUBSYSTEM=com.ulmora.nimbar",
                                      "CATEGORY=client", "SYSLOG_IDENTIFIER=nimbard", "RUN=run_1"}));
}

}  // namespace
}  // namespace nimbar::log
