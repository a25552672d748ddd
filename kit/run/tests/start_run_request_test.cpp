#include <gtest/gtest.h>

#include <string>

#include "kit/codec/record.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/run/start_run_request.h"

namespace nimbar {
namespace {

constexpr std::string_view kRequired =
    R"("agentId":"claude","projectRoot":"/p","workingFolder":"/p/src","columns":100,"rows":30,"term":"xterm",)"
    R"("environment":{"A":"1"},"arguments":["-v"],"stdin":"tty","stdout":"pipe","stderr":"tty")";

std::string withRequired(std::string_view extra = "") {
  std::string s = "{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The coding path of the fault a text reports, or the message of a rule failure.
std::string faultOf(const std::string& json) {
  try {
    decodeJSON<StartRunRequest>(json);
  } catch (const codec::DecodeError& e) {
    return e.pathText();
  } catch (const NimbarError& e) {
    return e.message();
  }
  return "read";
}

TEST(StartRunRequest, RequiredKeysOnlyReadAndWriteBack) {
  const auto request = decodeJSON<StartRunRequest>(withRequired(R"("unknown":1)"));
  EXPECT_EQ(request.stdout, StreamKind::pipe);
  EXPECT_FALSE(request.profile);
  EXPECT_FALSE(request.prompt);
  const auto written = toJSON(request);
  EXPECT_EQ(written.size(), 11u);
  EXPECT_FALSE(written.contains("unknown"));
  EXPECT_EQ(decodeJSON<StartRunRequest>(written.dump()), request);
}

TEST(StartRunRequest, BuiltDefaultsAreWritten) {
  const StartRunRequest built{.agentId = "a", .projectRoot = "/p", .workingFolder = "/p"};
  EXPECT_EQ(encodeJSON(built),
            R"({"agentId":"a","arguments":[],"columns":80,"environment":{},"projectRoot":"/p","rows":24,)"
            R"("stderr":"tty","stdin":"tty","stdout":"tty","term":"xterm-256color","workingFolder":"/p"})");
}

TEST(StartRunRequest, ReportsTheFirstFaultInFieldOrder) {
  struct Case {
    std::string json;
    std::string fault;
  };
  std::string noColumns = withRequired();
  noColumns.replace(noColumns.find(R"("columns":100,)"), 14, "");
  const std::vector<Case> cases = {
      {noColumns, ""},  // key not found reports at the record's root
      {R"({"agentId":"a","projectRoot":"/p","workingFolder":"/p","columns":"80","rows":null})", "columns"},
      {R"({"agentId":"a","projectRoot":"/p","workingFolder":"/p","columns":80,"rows":null})", "rows"},
      {withRequired(R"("filesystemMode":"Isolated","prompt":"")"), "filesystemMode"},
      {withRequired(R"("prompt":"","imageTag":"Bad")"),
       "A golden image tag must be 1 to 32 characters of a to z, 0 to 9, '.', '_' or '-', start with a letter or "
       "digit, and hold no '..'."},
      {withRequired(R"("prompt":"")"), "The prompt must be 1 to 65536 bytes and hold no NUL character."},
      {withRequired(R"("cpus":2.5)"), "cpus"},
      {withRequired(R"("allow":[1])"), "allow/0"},
      {withRequired(R"("environment2":{},"detached":"yes")"), "detached"},
  };
  for (const auto& c : cases) EXPECT_EQ(faultOf(c.json), c.fault) << c.json;
}

TEST(StartRunRequest, EnumTextsAreExact) {
  std::string upper = withRequired();
  upper.replace(upper.find(R"("stdin":"tty")"), 13, R"("stdin":"TTY")");
  EXPECT_EQ(faultOf(upper), "stdin");
  EXPECT_EQ(decodeJSON<StartRunRequest>(withRequired(R"("networkMode":"agent-mcp")")).networkMode, NetworkMode::agentMcp);
  EXPECT_EQ(enumFrom<StreamKind>("pipe"), StreamKind::pipe);
  EXPECT_FALSE(enumFrom<StreamKind>("Pipe"));
  EXPECT_FALSE(enumFrom<StreamKind>(""));
}

TEST(StartRunRequest, AbsentNullAndEmptyListsStayApart) {
  const auto nullPrompt = decodeJSON<StartRunRequest>(withRequired(R"("prompt":null)"));
  EXPECT_FALSE(nullPrompt.prompt);
  const auto emptyAllow = decodeJSON<StartRunRequest>(withRequired(R"("allow":[])"));
  ASSERT_TRUE(emptyAllow.allow);
  EXPECT_TRUE(emptyAllow.allow->empty());
  EXPECT_EQ(toJSON(emptyAllow)["allow"], codec::Json::array());
  EXPECT_NE(emptyAllow, nullPrompt);
  EXPECT_EQ(decodeJSON<StartRunRequest>(withRequired(R"("guestUser":"")")).guestUser, GuestUser(""));
  EXPECT_EQ(decodeJSON<StartRunRequest>(withRequired(R"("imageTag":"v1.2_rc-3")")).imageTag->rawValue(), "v1.2_rc-3");
  EXPECT_EQ(faultOf(withRequired(R"("imageTag":"a..b")")).substr(0, 21), "A golden image tag mu");
}

TEST(StartRunRequest, AsksForAutoModelOnlyForExactAuto) {
  StartRunRequest r{.agentId = "a", .projectRoot = "/p", .workingFolder = "/p"};
  EXPECT_FALSE(r.asksForAutoModel());
  for (const char* m : {"Auto", "auto ", ""}) {
    r.model = m;
    EXPECT_FALSE(r.asksForAutoModel()) << m;
  }
  r.model = "auto";
  EXPECT_TRUE(r.asksForAutoModel());
}

TEST(RunPrompt, RuleCountsBytesAndRefusesNul) {
  std::string twoByte;
  for (int i = 0; i < 32768; ++i) twoByte += "é";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {std::string(65536, 'a'), true},
      {std::string(65537, 'a'), false},
      {twoByte, true},
      {twoByte + "é", false},
      {std::string("a\0b", 3), false},
      {"tab\there\nnewline\x1b[0m", true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(RunPrompt::isValid(text), valid) << text.size();
    EXPECT_EQ(RunPrompt::make(text).has_value(), valid);
  }
  try {
    RunPrompt::parse("");
    FAIL();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::configInvalid);
    EXPECT_EQ(e.message(), RunPrompt::ruleMessage);
    EXPECT_TRUE(e.diagnostics().empty());
  }
  EXPECT_EQ(encodeJSON(*RunPrompt::make("do it")), R"("do it")");
}

}  // namespace
}  // namespace nimbar
