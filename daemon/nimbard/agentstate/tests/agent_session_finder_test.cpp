#include "daemon/nimbard/agentstate/agent_session_finder.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbar::agentstate {
namespace {

using Layout = AgentSessionFinder::Layout;
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string claude(const std::string& id) { return ".claude/projects/-home-agent-work/" + id + ".jsonl"; }

TEST(AgentSessionFinder, PathsName) {
  struct Case {
    std::string path;
    Layout layout;
    std::optional<std::string> id;
  };
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string codex = ".codex/sessions/2025/01/31/rollout-2025-01-31T10:00:00-" + kId + ".jsonl";
  const std::string longPath = ".claude/projects/" + std::string(4096 - 17 - 43, 'p') + "/" + kId + ".jsonl";
  const Case cases[] = {
      {claude(kId), Layout::claudeProjects, kId},
      {"/" + claude(kId), Layout::claudeProjects, std::nullopt},
      {".claude/projects/a/b/" + kId + ".jsonl", Layout::claudeProjects, std::nullopt},
      {".claude/projects//" + kId + ".jsonl", Layout::claudeProjects, std::nullopt},
      {".claude/projects/../" + kId + ".jsonl", Layout::claudeProjects, std::nullopt},
      {claude(upper), Layout::claudeProjects, std::nullopt},
      {longPath, Layout::claudeProjects, kId},
      {longPath.substr(0, 17) + "p" + longPath.substr(17), Layout::claudeProjects, std::nullopt},
      {codex, Layout::codexRollouts, kId},
      {codex, Layout::claudeProjects, std::nullopt},
      {".codex/sessions/2025/1/31/rollout-1-" + kId + ".jsonl", Layout::codexRollouts, std::nullopt},
      {".codex/sessions/2025/13/31/rollout-1-" + kId + ".jsonl", Layout::codexRollouts, kId},
      {".codex/sessions/2025/01/31/rollout--" + kId + ".jsonl", Layout::codexRollouts, std::nullopt},
      {".codex/sessions/2025/01/31/rollout-2025X-" + kId + ".jsonl", Layout::codexRollouts, std::nullopt},
      {".codex/sessions/2025/01/31/rollout-2025_" + kId + ".jsonl", Layout::codexRollouts, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentSessionFinder::sessionIdInPath(c.path, c.layout), c.id) << c.path;
  EXPECT_EQ(AgentSessionFinder::layoutNamed("codex-rollouts"), Layout::codexRollouts);
  EXPECT_EQ(AgentSessionFinder::layoutNamed("Codex-rollouts"), std::nullopt);
}

TEST(AgentSessionFinder, TimestampsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<SessionTime> time;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", SessionTime{0, 0}},
      {"2024-05-01T09:07:59Z", SessionTime{1714554479, 0}},
      {"2024-05-01T11:07:59.5+02:00", SessionTime{1714554479, 500'000'000}},
      {"2024-05-01T09:07:59.123456789123Z", SessionTime{1714554479, 123'456'789}},
      {"9999-12-31T23:59:59Z", SessionTime{253402300799, 0}},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-05-01 09:07:59Z", std::nullopt},
      {"2024-05-01T09:07:59", std::nullopt},
      {"2024-05-01T09:07:59.Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T09:07:59+0200", std::nullopt},
      {"2024-05-01T09:07:59Zx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentSessionFinder::parseTime(c.text), c.time) << c.text;
  const std::string ok = R"({"timestamp":"2024-05-01T09:07:59Z"})";
  EXPECT_EQ(AgentSessionFinder::lastTime(ok + "\n" + R"({"timestamp":")" + std::string(65, '1') + "\"}\n\n"),
            (SessionTime{1714554479, 0}));
  EXPECT_EQ(AgentSessionFinder::lastTime(ok + "\n" + R"({"timestamp":"yesterday"})"), std::nullopt);
  EXPECT_EQ(AgentSessionFinder::lastTime(ok + "\n[1]\n{bad\n{\"timestamp\":3}"), (SessionTime{1714554479, 0}));
}

void collect(AgentSessionFinder& finder, const std::string& path, const std::string& content) {
  finder.collected({path, 0600, content.size()});
  finder.collectedBytes(content);
}

std::string line(const std::string& time) { return R"({"timestamp":")" + time + "\"}\n"; }

TEST(AgentSessionFinder, NamesTheChangedSession) {
  {
    AgentSessionFinder finder;
    finder.collectedBytes("ignored");
    EXPECT_EQ(finder.sessionId(), std::nullopt);
    finder.restored({claude(kId), 0600, 10});
    finder.restored({claude(kId2), 0600, 20});
    collect(finder, claude(kId), std::string(10, 'x'));  // same size: unchanged
    collect(finder, ".claude/settings.json", "{}");
    EXPECT_EQ(finder.sessionId(), std::nullopt);
    collect(finder, claude(kId2), "no time");  // only changed one, without a time
    EXPECT_EQ(finder.sessionId(), kId2);
    EXPECT_EQ(finder.sessionId(), kId2);
    collect(finder, claude(kId), line("2024-05-01T09:07:59Z"));  // beside one without a time
    EXPECT_EQ(finder.sessionId(), std::nullopt);
    collect(finder, claude(kId2), line("2024-05-01T09:07:58.999999999Z"));  // same id again: one pair
    EXPECT_EQ(finder.sessionId(), kId);
    collect(finder, claude(kId2), line("2024-05-01T11:07:59+02:00"));  // equal latest times
    EXPECT_EQ(finder.sessionId(), std::nullopt);
  }
  {
    // Only the last 64 KiB are searched; a trimmed fragment is a line like any other.
    AgentSessionFinder finder;
    finder.collected({claude(kId), 0600, 1});
    finder.collectedBytes(line("2030-01-01T00:00:00Z"));
    finder.collectedBytes(std::string(70000, 'x'));
    finder.collected({claude(kId2), 0600, 1});
    finder.collectedBytes(line("2024-01-01T00:00:00Z"));
    EXPECT_EQ(finder.sessionId(), std::nullopt);  // kId has no time left in its tail
  }
}

}  // namespace
}  // namespace nimbar::agentstate
