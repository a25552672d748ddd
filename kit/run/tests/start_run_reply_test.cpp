#include <gtest/gtest.h>

#include "kit/codec/record.h"
#include "kit/run/start_run_reply.h"

namespace nimbar {
namespace {

TEST(StartRunReply, WritesDefaultsAndKeepsAbsentFlagApart) {
  StartRunReply built{.runId = "run_01J0000000000000000000000A"};
  EXPECT_EQ(encodeJSON(built), R"({"banner":"","runId":"run_01J0000000000000000000000A","warnings":[]})");
  const auto absent = decodeJSON<StartRunReply>(R"({"runId":"r","banner":"b","warnings":["w"],"terminalFilter":null})");
  EXPECT_FALSE(absent.terminalFilter);
  StartRunReply off = absent;
  off.terminalFilter = false;
  EXPECT_EQ(encodeJSON(off), R"({"banner":"b","runId":"r","terminalFilter":false,"warnings":["w"]})");
  EXPECT_EQ(decodeJSON<StartRunReply>(encodeJSON(off)), off);
  EXPECT_NE(off, absent);
}

TEST(StartRunReply, RequiredKeysAndKinds) {
  for (const char* bad : {R"({"runId":"r","warnings":[]})", R"({"runId":"r","banner":""})",
                          R"({"runId":"r","banner":"","warnings":null})", R"({"runId":1,"banner":"","warnings":[]})",
                          R"({"runId":"r","banner":"","warnings":[],"terminalFilter":1})"})
    EXPECT_THROW(decodeJSON<StartRunReply>(bad), codec::DecodeError) << bad;
  EXPECT_NO_THROW(decodeJSON<StartRunReply>(R"({"runId":"r","banner":"","warnings":[],"extra":5})"));
}

TEST(RunProgress, RunIdMayBeAbsent) {
  EXPECT_EQ(encodeJSON(RunProgress{.text = "Building image"}), R"({"text":"Building image"})");
  EXPECT_EQ(decodeJSON<RunProgress>(R"({"runId":"r","text":"t"})"), (RunProgress{"r", "t"}));
  EXPECT_THROW(decodeJSON<RunProgress>(R"({"runId":"r"})"), codec::DecodeError);
}

TEST(DeleteRun, RunIdMustBeAString) {
  EXPECT_EQ(decodeJSON<DeleteRunRequest>(R"({"runId":"r"})").runId, "r");
  EXPECT_THROW(decodeJSON<DeleteRunRequest>(R"({"runId":7})"), codec::DecodeError);
  EXPECT_EQ(encodeJSON(DeleteRunReply{"r"}), R"({"runId":"r"})");
}

}  // namespace
}  // namespace nimbar

#include "kit/run/daemon_stopping.h"

namespace nimbar {
namespace {

TEST(DaemonStopping, IsRecognisedByCodeAndExactMessage) {
  EXPECT_EQ(daemonStopping(), daemonStopping());
  EXPECT_EQ(daemonStoppingMessage.size(), 47u);
  EXPECT_TRUE(isDaemonStopping(daemonStopping()));
  using C = NimbarError::Code;
  const std::vector<std::pair<NimbarError, bool>> cases = {
      {NimbarError(C::invalidState, "The Nimbar daemon is stopping. Try again later."), true},
      {NimbarError(C::invalidState, "The Nimbar daemon is stopping. Try again later. "), false},
      {NimbarError(C::invalidState, "the Nimbar daemon is stopping. Try again later."), false},
      {NimbarError(C::internal, "The Nimbar daemon is stopping. Try again later."), false},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(isDaemonStopping(error), want) << error.message();
}

}  // namespace
}  // namespace nimbar
