#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/model/built_in_defaults.h"
#include "config/model/built_in_lists.h"
#include "config/model/not_applicable.h"
#include "config/model/security_profile.h"
#include "config/model/testing/tree_literal.h"
#include "config/model/v1_defaults.h"
#include "platform/host/host_memory.h"

namespace nimbar::config {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

// Golden files are rewritten from the code when NIMBAR_UPDATE_GOLDEN is set; the diff then shows
// what changed.
void expectGolden(const std::string& path, const std::string& actual);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectGolden(const std::string& path, const std::string& actual) {
  if (std::getenv("NIMBAR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  EXPECT_EQ(actual, readFile(path)) << actual;
}

const std::string kGolden = std::string(NIMBAR_SOURCE_DIR) + "/config/model/tests/testdata/built_in_tree.txt";

TEST(BuiltInDefaults, StandardMemoryIsFourTenthsBetweenOneAndTwelve) {
  const struct {
    std::uint64_t bytes;
    std::int64_t gb;
  } cases[] = {{0, 1}, {8 * kGiB, 3}, {16 * kGiB, 6}, {32 * kGiB, 12}, {64 * kGiB, 12}, {30000000000, 11}, {UINT64_MAX, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(BuiltInDefaults::standardMemoryGB(c.bytes), c.gb) << c.bytes;
    const auto tree = BuiltInDefaults::tree(c.bytes);
    EXPECT_EQ(*tree.node(KeyPath::parse("vm.profiles.standard.memory"))->stringValue(), std::to_string(c.gb) + "GB");
  }
  const auto profiles = BuiltInDefaults::vmProfiles(8 * kGiB);
  EXPECT_EQ(profiles[0], (BuiltInVMProfile{"small", 2, 4}));  // nothing reorders a smaller standard profile
  EXPECT_EQ(profiles[1], (BuiltInVMProfile{"standard", 4, 3}));
  EXPECT_EQ(profiles[2].memory(), "24GB");
}

TEST(BuiltInDefaults, TreeMatchesItsGoldenRenderingFromItsOwnMarks) {
  const auto tree = BuiltInDefaults::tree(16 * kGiB);
  const auto rendered = testing::renderFromMarks(tree);
  expectGolden(kGolden, rendered);
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), '\n'), 109);
  EXPECT_EQ(tree.mark(), SourceMark("<built-in>", 1, 1));
  const struct {
    const char* path;
    SourceMark keyMark, valueMark;
  } marks[] = {
      {"app.launchAtLogin", {"<built-in>", 2, 3}, {"<built-in>", 2, 18}},
      {"run.filesystem.vmLocal", {"<built-in>", 12, 5}, {"<built-in>", 13, 9}},
      {"run.filesystem.volumes", {"<built-in>", 21, 5}, {"<built-in>", 21, 14}},
      {"run.changes.limits", {"<built-in>", 43, 5}, {"<built-in>", 44, 7}},
      {"advanced.keepVM", {"<built-in>", 109, 3}, {"<built-in>", 109, 11}},
  };
  for (const auto& m : marks) {
    const auto located = tree.locate(KeyPath::parse(m.path));
    ASSERT_TRUE(located) << m.path;
    EXPECT_EQ(located->keyMark, m.keyMark) << m.path;
    EXPECT_EQ(located->valueMark(), m.valueMark) << m.path;
  }
  EXPECT_EQ(tree.markAt(KeyPath::parse("run.filesystem.vmLocal[7]")), SourceMark("<built-in>", 20, 9));
  EXPECT_EQ(*tree.node(KeyPath::parse("storage.root"))->stringValue(), "~/.local/share/nimbar-preview");
}

TEST(BuiltInDefaults, TreesDifferOnlyInTheStandardMemory) {
  EXPECT_EQ(BuiltInDefaults::tree(16 * kGiB), BuiltInDefaults::tree(16 * kGiB));
  std::vector<std::string> differences;
  const auto other = BuiltInDefaults::tree(32 * kGiB);
  BuiltInDefaults::tree(16 * kGiB).walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark*) {
    const auto* there = other.node(path);
    if (there == nullptr || (node.kind() != ConfigNode::Kind::mapping && node.kind() != ConfigNode::Kind::sequence && !(*there == node)))
      differences.push_back(path.description());
  });
  EXPECT_EQ(differences, (std::vector<std::string>{"vm.profiles.standard.memory"}));
  EXPECT_EQ(BuiltInDefaults::treeFor(platform::FakeHostMemory(16 * kGiB)), BuiltInDefaults::tree(16 * kGiB));
  EXPECT_TRUE(BuiltInDefaults::treeForThisMac().entries());
}

TEST(V1Defaults, ReplacesExactlyEightValuesKeepingTheirMarks) {
  const auto builtIn = BuiltInDefaults::tree(16 * kGiB);
  const auto v1 = V1Defaults::tree(16 * kGiB);
  std::vector<std::string> changed;
  v1.walk([&](const KeyPath& path, const ConfigNode& node, const SourceMark* keyMark) {
    const auto before = builtIn.locate(path);
    ASSERT_TRUE(before) << path.description();
    EXPECT_EQ(node.mark(), before->valueMark()) << path.description();
    if (keyMark) {
      EXPECT_EQ(*keyMark, *before->keyMark) << path.description();
    }
    const bool holdsKeys = node.entries() && !node.entries()->empty();
    if (!holdsKeys && !node.isEqualIgnoringMarks(before->node)) changed.push_back(path.description());
  });
  EXPECT_EQ(changed, (std::vector<std::string>{"run.filesystem.direct", "run.network.registry.cooldownDays",
                                               "run.network.registry.installScripts", "run.changes.limits", "vm.warm.linux",
                                               "security.canaries", "security.pauseOnCanary", "agents.droid.enabled"}));
  EXPECT_FALSE(v1.node(KeyPath::parse("run.changes.limits.maxFiles")));
  EXPECT_FALSE(v1.node(KeyPath::parse("run.filesystem.direct.snapshot")));
  EXPECT_EQ(v1.markAt(KeyPath::parse("run.filesystem.direct")), SourceMark("<built-in>", 11, 7));
  EXPECT_EQ(v1.markAt(KeyPath::parse("vm.warm.linux")), SourceMark("<built-in>", 88, 12));
  EXPECT_EQ(v1.node(KeyPath::parse("agents.codex.enabled"))->boolValue(), true);
  EXPECT_EQ(v1.node(KeyPath::parse("vm.warm.macos"))->intValue(), 0);
  EXPECT_EQ(V1Defaults::rows().size(), 8u);
  EXPECT_EQ(V1Defaults::bundledAgentIDs(), (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(V1Defaults::treeFor(platform::FakeHostMemory(16 * kGiB)), v1);
}

// The fixed tables are built on first use; a fresh process builds them from several threads.
TEST(FixedTablesDeathTest, AreBuiltOnceFromSeveralThreads) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::atomic<int> sizes{0};
        for (int t = 0; t < 8; ++t)
          threads.emplace_back([&] {
            sizes += static_cast<int>(BuiltInLists::excludes().size() + BuiltInLists::protectedDefaults().size() +
                                      NotApplicableRules::rules().size() + V1Defaults::rows().size() +
                                      profileDimensionKeys().size() + BuiltInDefaults::builtInAgentIDs().size());
          });
        for (auto& t : threads) t.join();
        std::exit(sizes == 8 * (16 + 51 + 6 + 8 + 4 + 3) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbar::config
