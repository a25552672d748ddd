#include "kit/config/config_key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

namespace nimbar::test {
namespace {

using L = ConfigKeyInfo::Level;
using C = ConfigKeyInfo::KeyClass;

const ConfigKeyInfo* find(const std::vector<ConfigKeyInfo>& table, std::string_view path) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.path == path; });
  return it == table.end() ? nullptr : &*it;
}

std::string letters(const ConfigKeyInfo& row) {
  std::string out;
  for (const auto level : row.levels) out += enumText(level);
  return out;
}

TEST(ConfigKeyTable, TablesHaveTheirSizesAndStrictByteOrder) {
  const std::pair<ConfigKind, std::size_t> sizes[] = {
      {ConfigKind::project, 157}, {ConfigKind::global, 106}, {ConfigKind::agent, 66}, {ConfigKind::baseImage, 15}};
  for (const auto& [kind, size] : sizes) {
    const auto& table = ConfigKeyTable::keys(kind);
    ASSERT_EQ(table.size(), size) << enumText(kind);
    for (std::size_t i = 1; i < table.size(); ++i)
      EXPECT_LT(table[i - 1].path, table[i].path) << enumText(kind) << " row " << i + 1;  // byte order
    for (const auto& row : table) {
      // Levels are stored in the order G, A, P, R, each once.
      EXPECT_TRUE(std::is_sorted(row.levels.begin(), row.levels.end()) &&
                  std::adjacent_find(row.levels.begin(), row.levels.end()) == row.levels.end())
          << row.path;
      EXPECT_TRUE(!row.hint || !row.hint->empty()) << row.path;
    }
  }
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::project), &ConfigKeyTable::project());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::global), &ConfigKeyTable::global());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::agent), &ConfigKeyTable::agent());
  EXPECT_EQ(&ConfigKeyTable::keys(ConfigKind::baseImage), &ConfigKeyTable::baseImage());
}

TEST(ConfigKeyTable, RunBlockStandsAlikeInEveryTable) {
  const auto& project = ConfigKeyTable::project();
  const auto& global = ConfigKeyTable::global();
  const auto& agent = ConfigKeyTable::agent();
  EXPECT_EQ(project[1].path, "agents.*.run");
  EXPECT_EQ(project[96].path, "run");
  EXPECT_EQ(project[155].path, "run.vm.profile");
  EXPECT_EQ(global[27].path, "run");
  EXPECT_EQ(global[86].path, "run.vm.profile");
  EXPECT_EQ(agent[5].path, "run");
  EXPECT_EQ(agent[64].path, "run.vm.profile");
  const std::span<const ConfigKeyInfo> block(project.begin() + 96, 60);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), global.begin() + 27));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), agent.begin() + 5));
  for (std::size_t i = 0; i < block.size(); ++i) {
    auto prefixed = block[i];
    prefixed.path = "agents.*." + prefixed.path;
    EXPECT_EQ(project[1 + i], prefixed);
    EXPECT_EQ(block[i].keyClass, C::run) << block[i].path;
  }
  EXPECT_EQ(std::count_if(block.begin(), block.end(), [](const auto& r) { return r.hint.has_value(); }), 8);

  // Whole-table class and hint counts.
  EXPECT_EQ(std::count_if(project.begin(), project.end(), [](const auto& r) { return r.keyClass == C::run; }), 120);
  EXPECT_EQ(std::count_if(project.begin(), project.end(), [](const auto& r) { return r.keyClass == C::image; }), 21);
  EXPECT_EQ(std::count_if(project.begin(), project.end(), [](const auto& r) { return r.hint.has_value(); }), 21);
  EXPECT_EQ(std::count_if(global.begin(), global.end(), [](const auto& r) { return r.keyClass == C::image; }), 0);
}

struct RowCase {
  ConfigKind kind;
  const char* path;
  std::optional<C> keyClass;
  const char* levels;
  std::optional<JSONValue> defaultValue;
  const char* hint;  // nullptr: none
};

TEST(ConfigKeyTable, CalledOutRowsCarryTheirColumns) {
  using K = ConfigKind;
  const auto none = std::nullopt;
  const RowCase cases[] = {
      {K::project, "agents", none, "", none, nullptr},
      {K::project, "agents.*.run.vm.cpus", C::run, "GAPR", none, nullptr},
      {K::project, "agents.*.run.network.mode", C::run, "GAPR", "allowlist", R"(deny-by-default is "allowlist")"},
      {K::project, "run.agent.importSettings", C::run, "AP", false, nullptr},
      {K::project, "run.agent.skipPermissions", C::run, "AP", true, nullptr},
      {K::project, "run.changes.limits", C::run, "GP",
       JSONValue::object({{"maxBytes", "20 MB"}, {"maxDeletionPercent", 20}, {"maxDeletions", 50}, {"maxFiles", 200}}), nullptr},
      {K::project, "run.changes.limits.maxBytes", C::run, "GP", "20 MB",
       "write a whole number and MB or GB, for example 16GB or 20 MB"},
      {K::project, "run.changes.protectedDefaults", C::run, "G", true, nullptr},
      {K::project, "run.context.size", C::run, "GPR", "auto",
       R"(write auto, or 100000 to 1000000 tokens in quotes, such as "200000")"},
      {K::project, "run.context.warnAt", C::run, "GP", 70, nullptr},
      {K::project, "run.context.actAt", C::run, "GP", 90, nullptr},
      {K::project, "run.filesystem.vmLocal", C::run, "GP",
       JSONValue::array({"node_modules", ".venv", "venv", "target", ".gradle", "DerivedData", "__pycache__", ".pytest_cache"}),
       nullptr},
      {K::project, "run.image.version", C::run, "R", none, nullptr},
      {K::project, "run.network.allow", C::run, "GAPR", none, nullptr},
      {K::project, "run.network.deny", C::run, "GAPR", JSONValue::array({}), nullptr},
      {K::project, "run.network.blockCountries", C::run, "GAPR", JSONValue::array({"KP"}), nullptr},
      {K::project, "run.network.allowPrivate", C::run, "P", JSONValue::array({}), nullptr},
      {K::project, "run.profile", C::run, "GAPR", "strict", "use strict or open-network"},
      {K::project, "run.vm.profile", C::run, "GAPR", "standard",
       "use a profile name from vm.profiles, such as small, standard or large"},
      {K::project, "auto.provider", none, "GP", "rules", nullptr},
      {K::project, "auto.model", none, "GP", "off", nullptr},
      {K::project, "image", C::image, "", none, nullptr},
      {K::project, "image.build.network", C::image, "P", JSONValue::object({{"mode", "allowlist"}}), nullptr},
      {K::project, "image.build.network.mode", C::image, "", "allowlist", R"(deny-by-default is "allowlist")"},
      {K::project, "image.build.network.allow", C::image, "", none, nullptr},
      {K::project, "image.disk", C::image, "P", "100GB", "write a whole number and MB or GB, for example 16GB or 20 MB"},
      {K::project, "image.os", C::image, "P", "linux", nullptr},
      {K::project, "image.rosetta", C::image, "P", false, nullptr},
      {K::project, "image.arch", C::image, "P", none, nullptr},
      {K::project, "mcp.servers", none, "GP", none, nullptr},
      {K::project, "mcp.servers.*.way", none, "", "off", "use off, copy or connect"},
      {K::project, "project.id", none, "", none, "write the project id, such as payments-api-3f9a2c"},
      {K::project, "project.path", none, "", none, "write the project folder's absolute path"},
      {K::project, "project.name", none, "", none, nullptr},
      {K::global, "advanced.logLevel", none, "G", "info", nullptr},
      {K::global, "agents.*.enabled", none, "G", true, nullptr},
      {K::global, "app.terminalApp", none, "G", "terminal", "use terminal or iterm2"},
      {K::global, "images.concurrentBuilds", none, "G", 1, nullptr},
      {K::global, "integrations.otlpEndpoint", none, "G", none, nullptr},
      {K::global, "storage.keepRunsDays", none, "G", 0, nullptr},
      {K::global, "storage.root", none, "G", "~/.local/share/nimbar-preview", "write an absolute path, or one that starts with ~/"},
      {K::global, "vm.memoryBudgetPercent", none, "G", 75, "use a value from 25 to 90"},
      {K::global, "vm.profiles", none, "G",
       JSONValue::object({{"large", JSONValue::object({{"cpus", 8}, {"memory", "24GB"}})},
                          {"small", JSONValue::object({{"cpus", 2}, {"memory", "4GB"}})},
                          {"standard", JSONValue::object({{"cpus", 4}, {"memory", "12GB"}})}}),
       nullptr},
      {K::global, "vm.profiles.*.cpus", none, "", none, nullptr},
      {K::global, "vm.profiles.*.memory", none, "", none, "write a whole number and MB or GB, for example 16GB or 20 MB"},
      {K::global, "vm.warm.macos", none, "G", 0, nullptr},
      {K::agent, "baseImage.version", none, "", none, nullptr},
      {K::agent, "definition", none, "", none, nullptr},
      {K::baseImage, "agents", C::image, "", none, nullptr},
      {K::baseImage, "packages", C::image, "P", none, nullptr},
      {K::baseImage, "packages.apt", C::image, "", none, nullptr},
      {K::baseImage, "from", C::image, "", none, "write a base definition name such as ubuntu-24.04"},
      {K::baseImage, "name", none, "", none, "use lowercase letters, digits, dots, hyphens and underscores"},
      {K::baseImage, "os", C::image, "", none, nullptr},
  };
  for (const auto& c : cases) {
    const auto* row = find(ConfigKeyTable::keys(c.kind), c.path);
    ASSERT_NE(row, nullptr) << c.path;
    EXPECT_EQ(row->keyClass, c.keyClass) << c.path;
    EXPECT_EQ(letters(*row), c.levels) << c.path;
    EXPECT_EQ(row->defaultValue, c.defaultValue) << c.path;
    EXPECT_EQ(row->hint, c.hint ? std::optional<std::string>(c.hint) : std::nullopt) << c.path;
  }
  // A present zero default differs from none, and a null default from none.
  EXPECT_TRUE(find(ConfigKeyTable::global(), "storage.keepRunsDays")->defaultValue.has_value());
  EXPECT_EQ(find(ConfigKeyTable::baseImage(), "baseImage.version"), nullptr);
  EXPECT_EQ(find(ConfigKeyTable::project(), "agents.*"), nullptr);
}

TEST(ConfigKeyTable, SharedPathsAgreeAcrossTables) {
  const auto& project = ConfigKeyTable::project();
  std::size_t shared = 0;
  for (const auto& row : ConfigKeyTable::global()) {
    if (const auto* other = find(project, row.path)) {
      EXPECT_EQ(*other, row) << row.path;
      ++shared;
    }
  }
  EXPECT_EQ(shared, 72u);
  for (const auto* path : {"kind", "schema"}) {
    EXPECT_EQ(*find(ConfigKeyTable::agent(), path), *find(project, path)) << path;
    EXPECT_EQ(*find(ConfigKeyTable::baseImage(), path), *find(project, path)) << path;
  }
  // The base image's provisioning rows match the project's image section in class and levels.
  for (const auto* path : {"env", "files", "packages", "packages.apt", "packages.brew", "runtimes", "steps", "tools", "users"}) {
    const auto* base = find(ConfigKeyTable::baseImage(), path);
    const auto* image = find(project, std::string("image.") + path);
    ASSERT_TRUE(base && image) << path;
    EXPECT_EQ(base->keyClass, image->keyClass) << path;
    EXPECT_EQ(base->levels, image->levels) << path;
  }
}

TEST(ConfigKeyTable, ProjectTableAdmitsEverySavableRunSetting) {
  const char* keys[] = {"run.agent.model", "run.agent.effort", "run.vm.profile", "run.vm.cpus", "run.vm.memory",
                        "run.network.mode", "run.network.deny", "run.network.blockAddresses",
                        "run.network.blockCountries", "run.network.tlsPassthrough", "run.filesystem.volumes",
                        "run.ports", "run.context.size", "run.context.warnAt", "run.context.actAt",
                        "run.context.atAct", "auto.context", "auto.memory", "auto.model", "auto.provider",
                        "run.agent.mcp.allow", "run.agent.signIn", "run.agent.hookSet"};
  for (const char* key : keys) {
    const auto* row = find(ConfigKeyTable::project(), key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_NE(std::find(row->levels.begin(), row->levels.end(), L::project), row->levels.end()) << key;
  }
}

TEST(ConfigKeyInfo, EqualityAndHashCoverEveryMember) {
  const ConfigKeyInfo base{"run.x", C::run, {L::agent, L::project}, JSONValue(1), "hint"};
  auto variants = std::vector<ConfigKeyInfo>(6, base);
  variants[1].path = "run.y";
  variants[2].keyClass = std::nullopt;
  variants[3].levels = {L::project, L::agent};
  variants[4].defaultValue = JSONValue(nullptr);
  variants[5].hint = std::nullopt;
  for (std::size_t i = 1; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << i;
    EXPECT_NE(variants[i].hash(), base.hash()) << i;
  }
  auto noDefault = base;
  noDefault.defaultValue = std::nullopt;
  EXPECT_NE(noDefault, variants[4]);  // absent differs from JSON null
  EXPECT_EQ(ConfigKeyInfo(base).hash(), base.hash());
  EXPECT_EQ(enumFrom<L>("G"), L::global);
  EXPECT_EQ(enumFrom<L>("g"), std::nullopt);
  EXPECT_EQ(enumFrom<L>("Global"), std::nullopt);
  EXPECT_EQ(enumCases<L>(), (std::array{L::global, L::agent, L::project, L::run}));
  EXPECT_EQ(enumFrom<C>("image"), C::image);
  EXPECT_EQ(enumFrom<C>("Run"), std::nullopt);
}

TEST(ConfigKeyTable, FirstUseFromManyThreadsBuildsOneTable) {
  std::vector<const std::vector<ConfigKeyInfo>*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &ConfigKeyTable::keys(ConfigKind::baseImage); });
  }
  for (const auto* table : seen) EXPECT_EQ(table, seen.front());
  EXPECT_EQ(seen.front()->size(), 15u);
}

}  // namespace
}  // namespace nimbar::test
