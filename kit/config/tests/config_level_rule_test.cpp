#include "kit/config/config_level_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace nimbar::test {
namespace {

struct LevelCase {
  const char* path;
  const char* admitted;  // letters of the levels that may set it: g a p j(projectAgent) r
};

// Every fold level except the built-in defaults, with the letter used in the cases below.
constexpr std::pair<ConfigLevel, char> kLevels[] = {{ConfigLevel::global, 'g'},
                                                    {ConfigLevel::agent, 'a'},
                                                    {ConfigLevel::project, 'p'},
                                                    {ConfigLevel::projectAgent, 'j'},
                                                    {ConfigLevel::run, 'r'}};

TEST(ConfigLevelRule, LevelsComeFromTheDeepestRowWithLevels) {
  const LevelCase cases[] = {
      {"run.vm.cpus", "gapjr"},
      {"run.image.version", "r"},
      {"run.network.allowPrivate", "pj"},
      {"run.changes.protectedDefaults", "g"},
      {"run.agent.model", "apjr"},
      {"run.agent.importSettings", "apj"},
      {"run.ports", "pjr"},
      {"run.context.atAct", "gpjr"},
      {"auto.model", "gp"},                 // projectAgent takes only paths under `run`
      {"mcp.servers.my-db.way", "gp"},      // through `*`, from `mcp.servers`
      {"mcp.servers.*.hosts", "gp"},
      {"vm.profiles.huge.memory", "g"},
      {"agents.claude.enabled", "g"},
      {"image.build.network.mode", "p"},
      {"image.packages.apt", "p"},
      {"run.network.unknownKey", ""},      // no row on its path lists a level
      {"run.changes.limits.unknownKey", "gpj"},
      {"run.env.PATH", "apjr"},             // a map entry takes its map's levels
      {"kind", ""},
      {"schema", ""},
      {"project.id", ""},
      {"nothing.at.all", ""},
      {"env", "p"},                         // from the base-image table
      {"agents.x.run.vm.cpus", "gapr"},     // the file's per-agent block, as written
      {"agents.x.enabled", "g"},
  };
  for (const auto& c : cases) {
    for (const auto& [level, letter] : kLevels) {
      const bool expected = std::string_view(c.admitted).find(letter) != std::string_view::npos;
      EXPECT_EQ(ConfigLevelRule::shared().maySet(level, c.path), expected) << c.path << " at " << enumText(level);
    }
    EXPECT_TRUE(ConfigLevelRule::shared().maySet(ConfigLevel::default_, c.path)) << c.path;
  }
}

TEST(ConfigLevelRule, ListElementsAreJudgedByTheirListKey) {
  using codec::PathItem;
  const codec::CodingPath element{PathItem::member("run"), PathItem::member("ports"), PathItem::position(3)};
  EXPECT_TRUE(ConfigLevelRule::shared().maySet(ConfigLevel::run, element));
  EXPECT_FALSE(ConfigLevelRule::shared().maySet(ConfigLevel::global, element));
  const codec::CodingPath rulePort{PathItem::member("run"), PathItem::member("network"), PathItem::member("allow"),
                                   PathItem::position(0), PathItem::member("port")};
  EXPECT_TRUE(ConfigLevelRule::shared().maySet(ConfigLevel::agent, rulePort));
  EXPECT_TRUE(ConfigLevelRule::shared().maySet(ConfigLevel::project, "run..vm.cpus."));  // empty segments dropped
}

TEST(ConfigLevelRule, SectionsAreKnownPathsFollowingWildcards) {
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::global, "run.network"));
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::global, "mcp.servers.anything"));
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::project, "run.filesystem.direct"));
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::projectAgent, "run.filesystem.direct"));
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(ConfigLevel::projectAgent, "image.build"));
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(ConfigLevel::global, "run.network.unknownKey"));
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(ConfigLevel::global, "mcp.*.way"));
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::global, "agents.codex.run"));
  // The defaults get no early yes, and a list position names no section.
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(ConfigLevel::default_, "run.nothing"));
  using codec::PathItem;
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(
      ConfigLevel::global, codec::CodingPath{PathItem::member("run"), PathItem::member("ports"), PathItem::position(0)}));
  EXPECT_TRUE(ConfigLevelRule::shared().isSection(ConfigLevel::global, codec::CodingPath{}));
  EXPECT_FALSE(ConfigLevelRule::shared().isSection(ConfigLevel::projectAgent, codec::CodingPath{}));
}

TEST(ConfigLevelRule, DeepestMatchWinsAndEqualDepthsUnite) {
  using L = ConfigKeyInfo::Level;
  const std::vector<ConfigKeyInfo> first{
      {"a", std::nullopt, {L::global}, std::nullopt, std::nullopt},
      {"a.*.deep", std::nullopt, {L::run}, std::nullopt, std::nullopt},
      {"a.x", std::nullopt, {L::agent}, std::nullopt, std::nullopt},
      {"b.x", std::nullopt, {}, std::nullopt, std::nullopt},
  };
  const std::vector<ConfigKeyInfo> second{{"a.*", std::nullopt, {L::project}, std::nullopt, std::nullopt},
                                          {"a.x", std::nullopt, {L::global}, std::nullopt, std::nullopt}};
  const std::vector<const std::vector<ConfigKeyInfo>*> tables{&first, &second};
  const ConfigLevelRule rule(tables);
  const struct {
    const char* path;
    const char* admitted;
  } cases[] = {
      {"a", "g"},
      {"a.x", "gap"},        // named row (A, G from both tables) and `*` row (P) at the same depth
      {"a.y", "p"},          // only `*` matches
      {"a.*", "p"},          // a literal `*` follows only the `*` child
      {"a.x.deep", "r"},     // deeper than either row at depth 2
      {"a.x.other", "gap"},  // no deeper row: the depth-2 union holds
      {"a.y.deep.z", "r"},
      {"b.x", ""},           // no row with levels on the path
      {"c", ""},
  };
  for (const auto& c : cases) {
    for (const auto& [level, letter] : kLevels) {
      if (level == ConfigLevel::projectAgent) continue;
      const bool expected = std::string_view(c.admitted).find(letter) != std::string_view::npos;
      EXPECT_EQ(rule.maySet(level, c.path), expected) << c.path << " at " << enumText(level);
    }
  }
}

TEST(ConfigLevel, RawTextsRanksBadgesAndLetters) {
  EXPECT_EQ(enumText(ConfigLevel::default_), "default");
  EXPECT_EQ(enumText(ConfigLevel::projectAgent), "projectAgent");
  for (const auto text : {"projectagent", "ProjectAgent", "Default", ""}) EXPECT_EQ(enumFrom<ConfigLevel>(text), std::nullopt) << text;
  const auto all = enumCases<ConfigLevel>();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rank(all[i]), static_cast<std::int64_t>(i) + 1);
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i] < all[j], i < j);
  }
  EXPECT_EQ(badge(ConfigLevel::projectAgent), "PROJECT");
  EXPECT_EQ(badge(ConfigLevel::default_), "DEFAULT");
  EXPECT_EQ(keyTableLevel(ConfigLevel::default_), std::nullopt);
  EXPECT_EQ(keyTableLevel(ConfigLevel::projectAgent), ConfigKeyInfo::Level::project);
  EXPECT_EQ(keyTableLevel(ConfigLevel::run), ConfigKeyInfo::Level::run);
  EXPECT_EQ(kConfigLevelsFirstVersion,
            (std::array{ConfigLevel::default_, ConfigLevel::global, ConfigLevel::project, ConfigLevel::run}));
}

}  // namespace
}  // namespace nimbar::test
